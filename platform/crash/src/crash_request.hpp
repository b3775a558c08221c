#pragma once
// The one message the crashing program sends its reporter, and the reporter's answer. Both ends
// are the same executable, so the layout is simply this struct's. Errors: the reporter refuses a
// message of another size or magic. Threading: plain values.
#include <cstdint>

#include <sys/ucontext.h>

namespace quenzar::crash {

inline constexpr std::uint32_t kRequestMagic = 0x31524351;  // "QCR1"

struct CrashRequest {
  std::uint32_t magic = kRequestMagic;
  std::uint32_t size = sizeof(CrashRequest);
  std::int32_t tid = 0;
  std::int32_t signo = 0;
  std::int32_t code = 0;
  std::uint32_t has_fxsave = 0;
  std::uint64_t fault_address = 0;
  std::uint64_t signal_time_ns = 0;  // CLOCK_MONOTONIC when the handler began
  greg_t gregs[NGREG] = {};
  alignas(16) std::uint8_t fxsave[512] = {};
};

inline constexpr char kDumpWritten = 'D';
inline constexpr char kDumpFailed = 'F';

}  // namespace quenzar::crash
