// The command table assembled from the modules' rows, and the dispatch of one call: answered at
// once, or from a task on the runtime, with an escaping exception turned into an error.
#include "apps/desktop/shell/dispatcher.hpp"

#include "platform/webview/app.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <memory>

namespace quenzar::shell {

namespace net = boost::asio;

Result<CommandTable, std::string> CommandTable::assemble(const std::vector<core::Module>& modules) {
  CommandTable table;
  std::unordered_map<std::string_view, std::string_view> owner;
  for (const auto& module : modules) {
    for (const auto& row : module.commands) {
      auto [it, fresh] = owner.emplace(row.name, module.name);
      if (!fresh) {
        return "command `" + std::string(row.name) + "` is given by both module `" + std::string(it->second) +
               "` and module `" + std::string(module.name) + "`";
      }
      table.rows_.push_back(row);
    }
  }
  for (std::size_t i = 0; i < table.rows_.size(); ++i) table.index_.emplace(table.rows_[i].name, i);
  return table;
}

const CommandRow* CommandTable::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &rows_[it->second];
}

Answer to_answer(const CommandResult& result) {
  struct Visit {
    Answer operator()(const nlohmann::json& v) const { return {true, v}; }
    Answer operator()(const core::CommandError& e) const { return {false, core::serialize_command_error(e)}; }
    Answer operator()(const core::ArgumentError& e) const {
      return {false, fw::invalid_argument_error(e.command, e.key, e.problem)};
    }
    Answer operator()(const core::PlainRejection& e) const { return {false, e.value}; }
    Answer operator()(const core::NoWindowError& e) const { return {false, core::serialize_no_window_error(e)}; }
    Answer operator()(const core::OrderedValue& v) const { return {true, v.value}; }
  };
  return std::visit(Visit{}, result);
}

namespace {

core::CommandError escaped(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return {core::CommandErrorKind::Unknown, x.what()};
  } catch (...) {
    return {core::CommandErrorKind::Unknown, "command failed"};
  }
}

// The task's body as a coroutine of its own with its arguments by value (no capturing coroutine
// lambda: their captures are easy to outlive).
net::awaitable<CommandResult> run_task(const core::TaskBody* task, CommandCall call) {
  co_return co_await (*task)(std::move(call));
}

}  // namespace

bool dispatch(const CommandTable& table, CommandCall call, DispatchHost host) {
  const CommandRow* row = table.find(call.name);
  if (row == nullptr) return false;
  if (const auto* at_once = std::get_if<core::AtOnceBody>(&row->body)) {
    CommandResult result;
    try {
      result = (*at_once)(call);
    } catch (...) {
      result = escaped(std::current_exception());
    }
    host.respond(to_answer(result));
    return true;
  }
  const auto& task = std::get<core::TaskBody>(row->body);
  // The body is called inside the spawned coroutine, so a body that throws before its first
  // suspension is answered the same way as one that throws later.
  net::co_spawn(host.tasks, run_task(&task, std::move(call)),
                [respond = std::move(host.respond)](std::exception_ptr e, CommandResult result) {
                  respond(to_answer(e ? CommandResult(escaped(e)) : std::move(result)));
                });
  return true;
}

}  // namespace quenzar::shell
