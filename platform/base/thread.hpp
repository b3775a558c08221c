#pragma once
// The one way this program starts an operating-system thread. Every thread gets a name (15 bytes at
// most, what top and gdb show), a stack of a size we chose rather than the 8 MiB default, and a body
// whose escaping exception is logged instead of ending the process.
//
// `Thread` owns its thread the way std::jthread does: dropping it asks the body to stop (through the
// stop token it was given) and joins. A thread that must outlive whoever started it (a wait on a
// peer that may never answer, a loop for the life of the process) is started with
// `start_outliving_thread`, or handed over with `Thread::outlive()`; each such call says why.
// Both names contain "outliv", so `grep -rn outliv` lists every thread nobody joins.
#include "platform/base/result.hpp"

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

namespace quenzar::base {

inline constexpr std::size_t kThreadStack = 2 * 1024 * 1024;
// What std::thread gives under the usual 8 MiB stack limit, for the threads that kept that size.
inline constexpr std::size_t kPlainThreadStack = 8 * 1024 * 1024;

struct ThreadOptions {
  // No default: a thread without a name would show its starter's.
  ThreadOptions(std::string name, std::size_t stack = kThreadStack) : name(std::move(name)), stack(stack) {}
  std::string name;  // cut to 15 bytes, never inside a UTF-8 character
  std::size_t stack;
};

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  // Stops and joins the thread this one owned, then takes the other's.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return joinable_; }
  void request_stop() { stop_.request_stop(); }
  std::stop_token stop_token() const { return stop_.get_token(); }
  // Waits for the body to end; nothing to do when not joinable.
  void join();
  // Joins when the body ends within `limit`; otherwise the thread stays owned and this answers false.
  bool join_for(std::chrono::milliseconds limit);
  // Lets the thread run on with nobody to join it (one stuck in a call that cannot be interrupted).
  // The caller says why at the call.
  void outlive();

 private:
  friend Result<Thread> start_thread(ThreadOptions options, std::function<void(std::stop_token)> body);
  pthread_t thread_{};
  bool joinable_ = false;
  std::stop_source stop_;
};

// Starts an owned thread. The error names the operating system's reason; the body is then dropped
// unrun. Any thread.
Result<Thread> start_thread(ThreadOptions options, std::function<void(std::stop_token)> body);

// Starts a thread nobody joins. For the few that must outlive their starter; say why at the call.
Status start_outliving_thread(ThreadOptions options, std::function<void()> body);

}  // namespace quenzar::base
