/*
 * Finds a call's row by name, runs its body at once or in a spawned task, and hands the outcome to
 * the host as one Answer. Both routes go through run_body and then to_answer, so an exception
 * thrown by a body becomes a rejection instead of leaving the dispatcher.
 */
#include "dispatcher.hpp"

#include "quenzar/fw/app.hpp"

#include <exception>
#include <memory>

namespace quenzar::shell {

Answer to_answer(const CommandResult& result) {
  struct Visit {
    Answer operator()(const nlohmann::json& v) const { return {true, v}; }
    Answer operator()(const CommandError& e) const { return {false, serialize_command_error(e)}; }
    Answer operator()(const ArgumentError& e) const {
      return {false, fw::invalid_argument_error(e.command, e.key, e.problem)};
    }
    Answer operator()(const PlainRejection& e) const { return {false, e.value}; }
    Answer operator()(const NoWindowError& e) const { return {false, serialize_no_window_error(e)}; }
  };
  return std::visit(Visit{}, result);
}

CommandResult run_body(const CommandRow& row, const CommandCall& call) {
  try {
    return row.body(call);
  } catch (const std::exception& e) {
    return CommandError{CommandErrorKind::Unknown, e.what()};
  } catch (...) {
    return CommandError{CommandErrorKind::Unknown, "command failed"};
  }
}

bool dispatch(const std::vector<CommandRow>& table, CommandCall call, DispatchHost host) {
  const CommandRow* row = nullptr;
  for (const auto& r : table) {
    if (r.name == call.name) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) return false;
  if (row->runs == Runs::AtOnce) {
    host.respond(to_answer(run_body(*row, call)));
    return true;
  }
  auto respond = std::move(host.respond);
  // Only the pointer to the row is captured, so the table must outlive the task. The call and the
  // respond function move into the closure because dispatch may return before it runs.
  host.spawn_task([row, call = std::move(call), respond = std::move(respond)] {
    respond(to_answer(run_body(*row, call)));
  });
  return true;
}

}  // namespace quenzar::shell
