#pragma once
// Alternate signal stacks: one for the installing thread, and one for every thread started after
// the crash handlers are installed. Threads are started through pthread_create (std::thread,
// GLib, libcurl's resolver and the runtime pool included); this file defines that symbol in the
// executable, wraps the thread's start routine and frees the stack when the thread ends.
// Errors: a thread whose stack cannot be mapped starts without one. Threading: any thread.
#include <cstddef>

namespace quenzar::crash::detail {

inline constexpr std::size_t kCrashStackBytes = 64 * 1024;

// Gives the calling thread an alternate stack for the life of the process, unless it has one.
bool install_thread_crash_stack_forever();

// From now on, threads start with an alternate stack of their own.
void give_new_threads_crash_stacks();

}  // namespace quenzar::crash::detail
