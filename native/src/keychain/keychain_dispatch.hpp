#pragma once
// Where the secret-store conversations run. They hold their thread for the whole conversation, including a
// prompt the user may never answer, so they must not be able to use up the runtime's shared blocking pool.

#include <functional>

namespace quenzar::keychain {

// Conversations beyond this many at once each get a thread of their own, which ends with the call.
inline constexpr unsigned kPoolShare = 8;

// Runs `job` on the addon's blocking pool, or on a thread of its own when the pool share is taken.
void run_blocking(std::function<void()> job);

}  // namespace quenzar::keychain
