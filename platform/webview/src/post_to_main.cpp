/*
 * Queues work for the main thread, or returns an error once the loop has ended.
 */
#include "platform/webview/post_to_main.hpp"

#include "platform/webview/src/main_thread.hpp"

namespace quenzar::fw {

Status post_to_main_thread(std::function<void()> f) {
  if (detail::main_loop_finished()) return Error("the main loop has ended");
  detail::post_to_main(std::move(f));
  return Ok{};
}

}  // namespace quenzar::fw
