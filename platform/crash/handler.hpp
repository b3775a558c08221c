#pragma once
// The crashing side: handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP that run
// on an alternate signal stack, hand the crash to the reporter over the inherited channel, wait
// a bounded time for its answer and then let the signal end the process as it would have.
// The handlers go in first, before any other thread exists (only threads started afterwards get
// an alternate stack); the reporter is connected later, once the program knows it keeps running.
// Errors: texts naming the failing call. Threading: install from the main thread before other
// threads start; connect from any thread; the handler itself is async-signal-safe.
#include "platform/base/result.hpp"

#include <chrono>

#include <sys/types.h>

namespace quenzar::crash {

struct HandlerSettings {
  int channel_fd = -1;     // our end of the socket pair shared with the reporter
  pid_t reporter_pid = 0;  // allowed to trace us once we crash
  std::chrono::milliseconds wait_limit{10'000};
};

// Installs the handlers and gives the calling thread, and every thread started from then on,
// an alternate signal stack (so a stack overflow can still be reported). Until a reporter is
// connected a crash ends the process as it would have without them. Later calls do nothing.
Status install_crash_handlers();

// From now on crashes are handed to this reporter. Needs the handlers; only once.
Status connect_crash_reporter(const HandlerSettings& settings);

// Both of the above.
Status install_crash_handlers(const HandlerSettings& settings);

// Whether the calling thread has an alternate signal stack of at least the handler's size.
bool thread_has_crash_stack();

}  // namespace quenzar::crash
