// The heartbeat record's JSON forms (written compact, read strictly), whether its writer is still
// running (from /proc start times) and the verdict on its run.
#include "apps/desktop/crash/heartbeat.hpp"

#include "platform/base/strict_json.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <signal.h>
#include <unistd.h>

namespace quenzar::crash_reports {

namespace {

using json = nlohmann::json;

// A pid may have started at most this long after its own heartbeat's time stamp and still be
// taken for the writer: start times and time stamps come from different clocks.
constexpr std::uint64_t kStartSlackMs = 1000;

// A number held as signed passes only when it is not negative. A fraction such as 5.0 is refused,
// not rounded.
std::optional<std::uint64_t> unsigned_integer(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<Heartbeat> from_members(const json& pid, const json& timestamp, const json& clean) {
  auto p = unsigned_integer(pid);
  auto t = unsigned_integer(timestamp);
  // The range check comes before the narrowing cast: 4294967296 would otherwise wrap to pid 0.
  if (!p || *p > UINT32_MAX || !t || !clean.is_boolean()) return std::nullopt;
  return Heartbeat{static_cast<std::uint32_t>(*p), *t, clean.get<bool>()};
}

std::uint64_t clock_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace

const char* verdict_name(SessionVerdict verdict) {
  switch (verdict) {
    case SessionVerdict::CleanExit:
      return "CleanExit";
    case SessionVerdict::StillRunning:
      return "StillRunning";
    case SessionVerdict::Stale:
      return "Stale";
    case SessionVerdict::Crashed:
      return "Crashed";
  }
  // Reached only by a value outside the enumerators.
  return "Crashed";
}

std::string encode_heartbeat(const Heartbeat& h) {
  return "{\"pid\":" + std::to_string(h.pid) + ",\"timestamp_ms\":" + std::to_string(h.timestamp_ms) +
         ",\"clean_exit\":" + (h.clean_exit ? "true" : "false") + "}";
}

std::optional<Heartbeat> decode_heartbeat(std::string_view text) {
  auto parsed = base::parse_json_rejecting_duplicates(text, base::DuplicateKeys::TopLevelOnly);
  if (!parsed.value) return std::nullopt;
  const json& v = *parsed.value;
  if (v.is_array()) {
    if (v.size() != 3) return std::nullopt;
    return from_members(v[0], v[1], v[2]);
  }
  // `v` is const, and operator[] on a const object needs the key to exist, so all three are looked
  // up before any is read.
  if (!v.is_object() || !v.contains("pid") || !v.contains("timestamp_ms") || !v.contains("clean_exit"))
    return std::nullopt;
  return from_members(v["pid"], v["timestamp_ms"], v["clean_exit"]);
}

// Turns the start time in ticks into an age on the boot clock and takes that from the wall clock.
// With 100 ticks a second, tick 500000 is 5,000,000 ms after boot; at boot clock 8,000,000 the
// process is 3,000,000 ms old and started at now - 3,000,000.
std::optional<std::uint64_t> process_start_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string stat = ss.str();
  // The command name in parentheses may itself hold spaces or ')', so fields are counted from the
  // last one. An unreadable file leaves an empty string and ends here too.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  std::uint64_t ticks = 0;
  bool found = false;
  // The first field after the name is number 3, the process state.
  for (int n = 3; fields >> field; ++n) {
    if (n == 22) {  // start time, in clock ticks after boot
      ticks = std::strtoull(field.c_str(), nullptr, 10);
      found = true;
      break;
    }
  }
  const long hz = sysconf(_SC_CLK_TCK);
  if (!found || hz <= 0) return std::nullopt;
  const std::uint64_t since_boot = ticks * 1000 / static_cast<std::uint64_t>(hz);
  const std::uint64_t boot_now = clock_ms(CLOCK_BOOTTIME);
  const std::uint64_t now = now_unix_ms();
  // Both differences below are unsigned and would wrap to huge values without this.
  if (since_boot > boot_now || boot_now - since_boot > now) return std::nullopt;
  return now - (boot_now - since_boot);
}

bool writer_still_running(std::uint32_t pid, std::uint64_t timestamp_ms, pid_t self) {
  // A pid above INT_MAX would turn negative in the cast, and kill would then address a process
  // group.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX) || static_cast<pid_t>(pid) == self) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  auto started = process_start_ms(static_cast<pid_t>(pid));
  // The sum is capped, since a time stamp read from a file may be near the 64-bit limit. For time
  // stamp 10,000 the latest accepted start is 11,000.
  const std::uint64_t latest = timestamp_ms > UINT64_MAX - kStartSlackMs ? UINT64_MAX : timestamp_ms + kStartSlackMs;
  // An unknown start time counts as still running.
  return !(started && *started > latest);
}

SessionVerdict judge(const Heartbeat& previous, std::uint64_t now_ms, bool writer_running) {
  if (previous.clean_exit) return SessionVerdict::CleanExit;
  if (writer_running) return SessionVerdict::StillRunning;
  const std::uint64_t age = now_ms > previous.timestamp_ms ? now_ms - previous.timestamp_ms : 0;
  // An age of exactly 300,000 ms is still Crashed; 300,001 is Stale.
  return age > kStaleAgeMs ? SessionVerdict::Stale : SessionVerdict::Crashed;
}

std::uint64_t now_unix_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  const auto secs = static_cast<unsigned long long>(ts.tv_sec);
  // Stopping one second short of the limit leaves room for the milliseconds added below.
  if (secs > UINT64_MAX / 1000 - 1) return UINT64_MAX;
  return secs * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace quenzar::crash_reports
