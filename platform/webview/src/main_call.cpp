// post_to_main_thread, and the error texts of a main-thread call that got no answer.
#include "platform/webview/main_call.hpp"

#include "platform/webview/src/main_thread.hpp"

namespace quenzar::fw {

Status post_to_main_thread(std::function<void()> f) {
  if (detail::main_loop_finished()) return Error("the main loop has ended");
  detail::post_to_main(std::move(f));
  return Ok{};
}

namespace detail {

Error main_call_dropped() { return Error("channel closed"); }

Error main_call_unanswered(std::chrono::milliseconds limit) {
  return Error(fmt::format("no answer from the main thread within {} ms", limit.count()));
}

}  // namespace detail

}  // namespace quenzar::fw
