#pragma once
// Watching the daemon once it is launched. The start-up watch gives a new child 20 s to pass the
// health check and counts failed starts in the health record (telling the interface when a
// repair looks needed); the monitor checks every 2 s and restarts a daemon that died, with
// delays of 1, 2, 4, 8 and 16 s, giving up after five quick restarts.
// Errors: none; outcomes are log lines and the "daemon-repair-needed" event.
// Threading: coroutines on the program's runtime; every outside effect (clock, sleeping, health
// check, probe, child query, restart, event) goes through the hooks, so blocking ones can run on
// the blocking pool and tests can run the policy on a clock of their own.
#include "apps/desktop/daemon/daemon_state.hpp"
#include "apps/desktop/daemon/health_check.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace quenzar::daemon {

using Clock = std::chrono::steady_clock;

inline constexpr Millis kStartDeadline{20000};
inline constexpr Millis kStartRetry{500};
inline constexpr Millis kMonitorInterval{2000};
inline constexpr std::chrono::seconds kLongLife{300};
inline constexpr std::uint32_t kRestartLimit = 5;
inline constexpr int kMissedProbeLimit = 3;

struct Supervision {
  DaemonState* state = nullptr;
  std::filesystem::path health_path;  // the health record
  std::vector<std::uint16_t> ports;   // probed for a daemon that is not our child
  std::function<Clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(Millis)> sleep;
  std::function<boost::asio::awaitable<DaemonHealthResult>()> check_health;
  std::function<boost::asio::awaitable<bool>(std::uint16_t)> probe;
  std::function<boost::asio::awaitable<ChildQuery>(bool release_when_exited)> query_child;
  // Runs a call that touches the disk (the health record) where waiting is allowed.
  std::function<boost::asio::awaitable<void>(std::function<void()>)> blocking;
  std::function<void()> restart;  // launches again as a new task
  std::function<void(std::uint32_t)> repair_needed;
};

boost::asio::awaitable<void> start_daemon_and_wait(std::shared_ptr<const Supervision> s);
boost::asio::awaitable<void> monitor_daemon(std::shared_ptr<const Supervision> s);

}  // namespace quenzar::daemon
