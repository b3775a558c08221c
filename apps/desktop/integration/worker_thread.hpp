#pragma once
// A detached, unnamed worker thread with a 2 MiB stack, for one-off jobs of the set-up sequence.
// Errors: false when the thread cannot be created (the job is then dropped unrun).
// Threading: the job runs on the new thread; nobody joins it.
#include <functional>

namespace quenzar::integration {

bool start_worker(std::function<void()> job);

}  // namespace quenzar::integration
