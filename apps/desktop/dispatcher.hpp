#pragma once
// The web interface reaches native code only through named commands. This is the one table of
// them: name, where the body runs, and the body (see command.hpp); the dispatcher answers exactly once.
//
// Adding a command: add one row to `command_table()` in command_table.cpp, e.g.
//   {"audio_update_token", Runs::AtOnce, audio::audio_update_token},
//   {"audio_start", Runs::Task, audio::audio_start},
#include "command.hpp"

#include <functional>
#include <vector>

namespace quenzar::shell {

enum class Runs { AtOnce, Task };

using CommandBody = std::function<CommandResult(const CommandCall&)>;

struct CommandRow {
  std::string_view name;
  Runs runs;
  CommandBody body;
};

// The error value an answer rejects with, or nothing for a success.
struct Answer {
  bool ok;
  nlohmann::json value;
};
Answer to_answer(const CommandResult& result);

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
