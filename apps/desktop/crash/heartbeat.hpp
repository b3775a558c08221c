#pragma once
// The heartbeat record, its file forms and the verdict on the run that wrote it.
// Errors: decode_heartbeat gives nothing for any text that is not a valid record. Threading:
// pure functions, except that writer_still_running looks at /proc.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace quenzar::crash_reports {

struct Heartbeat {
  std::uint32_t pid = 0;
  std::uint64_t timestamp_ms = 0;  // wall-clock milliseconds since 1970
  bool clean_exit = false;
};

enum class SessionVerdict { CleanExit, StillRunning, Stale, Crashed };
const char* verdict_name(SessionVerdict verdict);

inline constexpr std::uint64_t kStaleAgeMs = 300'000;
inline constexpr std::chrono::seconds kHeartbeatInterval{30};

// {"pid":N,"timestamp_ms":N,"clean_exit":B}: no white space, no final line break.
std::string encode_heartbeat(const Heartbeat& heartbeat);

// An object with the three members (others ignored, none twice) or an array of exactly three
// elements in the same order. pid is an integer 0..4294967295, timestamp_ms a non-negative
// integer that fits 64 bits, clean_exit a boolean.
std::optional<Heartbeat> decode_heartbeat(std::string_view text);

// Whether the process that wrote the heartbeat at `timestamp_ms` is still alive: a signal-0 probe
// that succeeds or is refused for permission. Never pid 0 or `self` (the probe would find the
// caller's own group or itself), never a pid out of the signed range, and never a live process
// that started after the heartbeat was written (its pid was reused).
bool writer_still_running(std::uint32_t pid, std::uint64_t timestamp_ms, pid_t self);

// When a process started, in wall-clock milliseconds; nothing when /proc does not say.
std::optional<std::uint64_t> process_start_ms(pid_t pid);

// Clean exit first, then a running writer, then the age (a time in the future counts as 0).
SessionVerdict judge(const Heartbeat& previous, std::uint64_t now_ms, bool writer_running);

// The realtime clock in ms since 1970: 0 before 1970, the largest value when it does not fit.
std::uint64_t now_unix_ms();

}  // namespace quenzar::crash_reports
