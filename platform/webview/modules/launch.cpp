// Runs xdg-open for a URL or file on the blocking pool, answering when it ends or after 10 s.
#include "platform/webview/modules/launch.hpp"

#include "platform/process/child_env.hpp"

#include <fmt/format.h>

namespace quenzar::fw::modules {

using namespace std::chrono_literals;

void open_with_default_program(App& app, Reply reply, std::string target) {
  answer_from_pool(app, std::move(reply), [target = std::move(target)]() -> json {
    auto command = process::clean_child_env("xdg-open");
    command.args = {target};
    command.out = process::Stdio::Null;
    command.err = process::Stdio::Null;
    auto child = process::spawn_child(command);
    if (!child) fail("cannot start xdg-open: " + child.error().full());
    const auto ended = process::wait_child(child->pid, 10000ms);
    // No result within 10 s is answered with null, just like success, because xdg-open may simply
    // still be running.
    if (!ended) {
      // The wait above gave up on the child, so its end has to be collected elsewhere; otherwise
      // it would be left as a zombie.
      process::reap_child_detached(child->pid);
      return nullptr;
    }
    // With no exit status the message gives the signal number instead, or 0 when neither is known.
    if (!ended->success())
      fail(fmt::format("xdg-open could not open {} ({})", target,
                       ended->status ? "exit status " + std::to_string(*ended->status)
                                     : "signal " + std::to_string(ended->signal.value_or(0))));
    return nullptr;
  });
}

}  // namespace quenzar::fw::modules
