// Hands a page's call to the dispatcher with the program's command table, its answer going back
// through the framework's reply.
#include "apps/desktop/shell/dispatch_command.hpp"

#include "apps/desktop/shell/dispatcher.hpp"
#include "apps/desktop/shell/modules.hpp"

#include "platform/webview/runtime.hpp"

namespace quenzar::shell {

bool dispatch_command(fw::App& app, fw::Invoke invoke, fw::Reply reply) {
  CommandCall call{std::move(invoke.command), std::move(invoke.args), std::move(invoke.window_label), &app};
  DispatchHost host{
      [reply](Answer answer) {
        if (answer.ok)
          reply.resolve(std::move(answer.value));
        else
          reply.reject(fw::json(answer.value));
      },
      app.runtime().executor(),
  };
  return dispatch(program_command_table(), std::move(call), std::move(host));
}

}  // namespace quenzar::shell
