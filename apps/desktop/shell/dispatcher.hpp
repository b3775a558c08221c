#pragma once
// The web interface reaches native code only through named commands. The command table is the
// concatenation of the modules' rows (shell/modules.cpp); the dispatcher matches a call's name
// exactly and answers exactly once: at once on the calling thread, or from a task on the runtime.
// Errors: a name given by two modules refuses the table; an unknown name is left unanswered.
#include "apps/desktop/core/module.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quenzar::shell {

using core::CommandCall;
using core::CommandResult;
using core::CommandRow;

class CommandTable {
 public:
  // The rows of `modules` in list order; "command `x` is given by both module `a` and module `b`"
  // when a name repeats.
  static Result<CommandTable, std::string> assemble(const std::vector<core::Module>& modules);

  const CommandRow* find(std::string_view name) const;
  const std::vector<CommandRow>& rows() const { return rows_; }

 private:
  std::vector<CommandRow> rows_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// The value an answer resolves or rejects with, its members in the order the body wrote them.
struct Answer {
  bool ok;
  nlohmann::ordered_json value;
};
Answer to_answer(const CommandResult& result);

// What the dispatcher needs from its host: where answers go and where tasks run.
struct DispatchHost {
  std::function<void(Answer)> respond;  // called exactly once per known call
  boost::asio::any_io_executor tasks;   // the program's runtime
};

// Matches `call.name` exactly. Unknown: returns false and answers nothing. Known: answers now or
// from its task and returns true. A body that throws is answered as an `unknown` error. The table
// must outlive every task it starts.
bool dispatch(const CommandTable& table, CommandCall call, DispatchHost host);

}  // namespace quenzar::shell
