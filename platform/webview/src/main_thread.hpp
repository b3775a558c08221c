#pragma once
// The GTK main thread: who it is and how work gets there.
#include <functional>

namespace quenzar::fw::detail {

// Records the calling thread as the main thread (the thread that runs the GTK main loop).
void mark_main_thread();
bool on_main_thread();
// Queues `f` on the GTK main context; it runs on the next loop iteration, never at once.
void post_to_main(std::function<void()> f);
// After the loop has ended, post_to_main_thread refuses work instead of queuing it where it never runs.
void set_main_loop_finished(bool finished);
bool main_loop_finished();

}  // namespace quenzar::fw::detail
