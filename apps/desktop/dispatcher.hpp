#pragma once
// The web interface reaches native code only through named commands. This is the one table of
// them: name, where the body runs, and the body. A body reads its arguments with `arg<T>` (strict;
// see command_args.hpp) and returns a JSON value or an error; the dispatcher answers exactly once.
//
// Adding a command: add one row to `command_table()` in command_table.cpp, e.g.
//   {"audio_update_token", Runs::AtOnce, [](const CommandCall& c) -> CommandResult {
//      QUENZAR_ARG(std::string, token, c, "token");
//      ...; return nullptr; }},
#include "command_args.hpp"
#include "command_error.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenzar::fw {
class App;
}

namespace quenzar::shell {

enum class Runs { AtOnce, Task };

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

using CommandBody = std::function<CommandResult(const CommandCall&)>;

struct CommandRow {
  std::string_view name;
  Runs runs;
  CommandBody body;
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

// The error value an answer rejects with, or nothing for a success.
struct Answer {
  bool ok;
  nlohmann::json value;
};
Answer to_answer(const CommandResult& result);
nlohmann::json serialize_no_window_error(const NoWindowError& error);

// What the dispatcher needs from its host: where answers go and how a task is started.
struct DispatchHost {
  std::function<void(Answer)> respond;                          // called exactly once per known call
  std::function<void(std::function<void()>)> spawn_task;        // runs the closure on the runtime
};

// Matches `call.name` exactly against `table`. Unknown: returns false and answers nothing.
// Known: answers now (AtOnce) or from a task (Task) and returns true.
bool dispatch(const std::vector<CommandRow>& table, CommandCall call, DispatchHost host);

// Runs a body and turns an escaping exception into an `unknown` error, so a call is always answered.
CommandResult run_body(const CommandRow& row, const CommandCall& call);

// The program's commands.
const std::vector<CommandRow>& command_table();

}  // namespace quenzar::shell
