#pragma once
// Where the secret-store conversations run. Each holds its thread for the whole conversation, including a
// prompt the user may take long to answer, so they get threads apart from the runtime's shared blocking
// pool once their share of it is taken, and at most kMaxConversations run at once; later calls wait in
// order for a thread, each only until the moment it must have started by. Threading: run_blocking() from
// any thread; it never waits.

#include <chrono>
#include <functional>

namespace quenzar::keychain {

// Conversations that may run on the addon's blocking pool at once; it serves others too.
inline constexpr unsigned kPoolShare = 8;

// Conversations at once, pool share included: beyond it calls are queued, so a bus that never answers
// costs a bounded number of threads and descriptors (each conversation ends within its time limits).
inline constexpr unsigned kMaxConversations = 32;

// Runs `job` on the blocking pool, on a thread of its own, or after the conversations ahead of it. A job
// that has not started by `start_by` never runs: `expired` runs instead, once, on a runtime thread (it must
// not wait), so that prompts nobody answers cannot hold later calls for longer than their own limits.
void run_blocking(std::function<void()> job, std::chrono::steady_clock::time_point start_by,
                  std::function<void()> expired);

}  // namespace quenzar::keychain
