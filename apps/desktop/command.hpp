#pragma once
// What a command body sees and returns. Bodies live with their areas (the audio library, the
// desktop integration, ...); the dispatcher's table (dispatcher.hpp) names them.
//
// A body reads its arguments strictly and returns a JSON value or an error:
//   CommandResult audio_update_token(const CommandCall& c) {
//     QUENZAR_ARG(std::string, token, c, "token");   // missing or not a string: argument error
//     ...
//     return nullptr;                                  // or CommandError{CommandErrorKind::Unknown, "..."}
//   }
#include "command_args.hpp"
#include "command_error.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <variant>

namespace quenzar::fw {
class App;
}

namespace quenzar::shell {

// An error answered as a plain JSON value rather than a CommandError.
struct PlainRejection {
  nlohmann::json value;
};

// A call that needs its window came from none: the framework's own error answer.
struct NoWindowError {
  std::string command;
};

using CommandResult = std::variant<nlohmann::json, CommandError, ArgumentError, PlainRejection, NoWindowError>;

struct CommandCall {
  std::string name;
  nlohmann::json args;        // the argument object as the interface sent it
  std::string window_label;   // empty: the call came from no window
  fw::App* app = nullptr;     // the application handle
};

// Reads and decodes one argument; an ArgumentError names the call's command and the key.
template <class T>
std::variant<T, ArgumentError> arg(const CommandCall& call, std::string_view key) {
  return decode_arg<T>(call.name, call.args, key);
}

// The calling window's label, or the framework's error when the call came from no window.
std::variant<std::string, NoWindowError> calling_window(const CommandCall& call);

// Declares `var` from argument `key`, returning the argument error from the body when it fails.
#define QUENZAR_ARG(T, var, call, key)                                                   \
  auto var##_decoded_ = ::quenzar::shell::arg<T>(call, key);                             \
  if (var##_decoded_.index() == 1) return std::get<1>(std::move(var##_decoded_));        \
  T var = std::get<0>(std::move(var##_decoded_))

nlohmann::json serialize_no_window_error(const NoWindowError& error);

}  // namespace quenzar::shell
