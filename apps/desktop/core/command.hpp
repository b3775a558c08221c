#pragma once
// What a command body sees and returns. Bodies live in their areas; each area's module file lists
// its rows (module.hpp), and the shell's dispatcher matches a page's call against them.
//
// A body that answers at once reads its arguments strictly and returns a JSON value or an error:
//   CommandResult audio_update_token(const CommandCall& c) {
//     QUENZAR_ARG(std::string, token, c, "token");   // missing or not a string: argument error
//     ...
//     return nullptr;                                  // or CommandError{CommandErrorKind::Unknown, "..."}
//   }
// A body that waits (a peer, the sound server, a child program) is a task: a coroutine on the
// program's runtime that never blocks a runtime thread (blocking calls go through
// fw::run_blocking). It reads its arguments with QUENZAR_CO_ARG.
#include "apps/desktop/core/command_args.hpp"
#include "apps/desktop/core/command_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace quenzar::fw {
class App;
}

namespace quenzar::core {

// An error answered as a plain JSON value rather than a CommandError.
struct PlainRejection {
  nlohmann::json value;
};

// An answer whose members reach the page in the order they were written: for records whose key
// order is fixed (a plain JSON value keeps its keys sorted).
struct OrderedValue {
  nlohmann::ordered_json value;
};

// A call that needs its window came from none: the framework's own error answer.
struct NoWindowError {
  std::string command;
};

using CommandResult =
    std::variant<nlohmann::json, CommandError, ArgumentError, PlainRejection, NoWindowError, OrderedValue>;

struct CommandCall {
  std::string name;
  nlohmann::json args;       // the argument object as the interface sent it
  std::string window_label;  // empty: the call came from no window
  fw::App* app = nullptr;    // the application handle
};

using AtOnceBody = std::function<CommandResult(const CommandCall&)>;
using TaskBody = std::function<boost::asio::awaitable<CommandResult>(CommandCall)>;

// One command: its exact name and its body, which either answers at once on the calling (main)
// thread or runs as a task on the runtime.
struct CommandRow {
  std::string_view name;
  std::variant<AtOnceBody, TaskBody> body;
};

// Reads and decodes one argument; an ArgumentError names the call's command and the key.
template <class T>
Result<T, ArgumentError> arg(const CommandCall& call, std::string_view key) {
  return decode_arg<T>(call.name, call.args, key);
}

// The calling window's label, or the framework's error when the call came from no window.
Result<std::string, NoWindowError> calling_window(const CommandCall& call);

// Declares `var` from argument `key`, returning the argument error from the body when it fails.
#define QUENZAR_ARG(T, var, call, key)                           \
  auto var##_decoded_ = ::quenzar::core::arg<T>(call, key);      \
  if (!var##_decoded_) return std::move(var##_decoded_).error(); \
  T var = std::move(var##_decoded_).value()

// The same inside a task body (a coroutine).
#define QUENZAR_CO_ARG(T, var, call, key)                           \
  auto var##_decoded_ = ::quenzar::core::arg<T>(call, key);         \
  if (!var##_decoded_) co_return std::move(var##_decoded_).error(); \
  T var = std::move(var##_decoded_).value()

nlohmann::json serialize_no_window_error(const NoWindowError& error);

// A Result's value as the answer (null for Ok), or its CommandError.
template <class T>
CommandResult to_command_result(Result<T, CommandError> r) {
  if (!r) return std::move(r).error();
  if constexpr (std::is_same_v<T, Ok>) {
    return nlohmann::json(nullptr);
  } else {
    return nlohmann::json(std::move(r).value());
  }
}

}  // namespace quenzar::core
