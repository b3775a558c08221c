#pragma once
// Captures a crashed process (every thread's registers and stack, its modules and /proc files)
// and writes its minidump.
// Errors: a text when the process cannot be traced or the file cannot be written. Threading:
// the caller becomes the ptrace tracer of the target's threads until the call returns.
#include "platform/crash/src/cpu_state.hpp"
#include "platform/crash/src/minidump_layout.hpp"

#include "platform/base/result.hpp"

#include <cstddef>

#include <sys/types.h>

namespace quenzar::crash {

struct CrashInfo {
  pid_t pid = 0;
  pid_t tid = 0;  // the crashing thread; its registers come from `cpu`, not from ptrace
  int signo = 0;
  int code = 0;
  std::uint64_t fault_address = 0;
  CpuState cpu;
};

inline constexpr std::size_t kMaxStackBytes = 256 * 1024;
inline constexpr std::size_t kRedZone = 128;

// Stops the other threads, reads everything, lets them go again.
Result<ProcessSnapshot> capture_process(const CrashInfo& crash);

struct DumpStats {
  std::size_t bytes = 0;
  std::size_t threads = 0;
};
Result<DumpStats> write_minidump(int fd, const CrashInfo& crash);

}  // namespace quenzar::crash
