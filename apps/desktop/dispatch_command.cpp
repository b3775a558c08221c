/*
 * Adapts one framework invoke to the command table: name, arguments and window label move into a
 * CommandCall, and an answer resolves or rejects the reply according to its ok flag.
 */
#include "dispatch_command.hpp"

#include "dispatcher.hpp"

#include "quenzar/fw/runtime.hpp"

namespace quenzar::shell {

bool dispatch_command(fw::App& app, fw::Invoke invoke, fw::Reply reply) {
  CommandCall call{std::move(invoke.command), std::move(invoke.args), std::move(invoke.window_label), &app};
  DispatchHost host{
      [reply](Answer answer) {
        if (answer.ok) reply.resolve(std::move(answer.value));
        else reply.reject(std::move(answer.value));
      },
      [&app](std::function<void()> task) { app.runtime().post(std::move(task)); },
  };
  // False means the name is not in the table, and the reply has then been neither resolved nor
  // rejected here.
  return dispatch(command_table(), std::move(call), std::move(host));
}

}  // namespace quenzar::shell
