#pragma once
// The GTK main thread inside the framework: who it is and how the framework's own work gets there.
// Private to the framework: code outside it uses call_on_main and post_to_main_thread
// (platform/webview/main_call.hpp). Threading: any thread.
#include <functional>

namespace quenzar::fw::detail {

// Records the calling thread as the main thread (the thread that runs the GTK main loop).
void mark_main_thread();
bool on_main_thread();
// Queues `f` on the GTK main context; it runs on the next loop iteration, never at once. Unlike
// post_to_main_thread it does not refuse once the loop has ended.
void post_to_main(std::function<void()> f);
// Runs `f` at once on the main thread, or queues it there from any other.
void run_on_main_thread(std::function<void()> f);
// After the loop has ended, post_to_main_thread refuses work instead of queuing it where it never runs.
void set_main_loop_finished(bool finished);
bool main_loop_finished();

}  // namespace quenzar::fw::detail
