// The start-up watch and the monitor over the supervision hooks, with the restart delays that
// double up to the limit and start again after a long life.
#include "apps/desktop/daemon/supervision.hpp"

#include "apps/desktop/daemon/health_record.hpp"
#include "platform/log/log.hpp"
#include "platform/process/owned_child.hpp"

#include <limits>
#include <optional>
#include <utility>

namespace quenzar::daemon {

namespace net = boost::asio;

namespace {

// The delay before the next restart, or nothing to give up.
std::optional<std::chrono::seconds> next_restart_delay(DaemonState& state, Clock::duration alive) {
  // The lock makes reading and advancing the restart count one step.
  std::lock_guard lock(state.restarts_mutex);
  // A watch of 300 s or more starts the series again. This restart already counts as its first, so
  // the next quick death waits 2 s, not 1 s.
  if (alive >= kLongLife) {
    state.restarts = 1;
    return std::chrono::seconds(1);
  }
  if (state.restarts >= kRestartLimit) return std::nullopt;
  // The shift uses the count before it goes up: 0 gives 1 s, 1 gives 2 s and 4 gives 16 s. At 5
  // the test above gives up.
  return std::chrono::seconds(1u << state.restarts++);
}

}  // namespace

net::awaitable<void> start_daemon_and_wait(std::shared_ptr<const Supervision> s) {
  const auto deadline = s->now() + kStartDeadline;
  while (true) {
    if (s->state->stopping.load()) co_return;
    auto health = co_await s->check_health();
    if (health.kind == DaemonHealthResult::Kind::Healthy) {
      auto record_healthy = [&s] { write_daemon_health(s->health_path, 0); };
      co_await s->blocking(std::move(record_healthy));
      co_await monitor_daemon(s);
      co_return;
    }
    const auto child = co_await s->query_child(false);
    // An exited child ends the wait at once; any other status is retried until the deadline.
    if (child.status != ChildStatus::Exited && s->now() < deadline) {
      co_await s->sleep(kStartRetry);
      continue;
    }
    break;
  }
  // A stop asked for during the last awaits must not be recorded as a failed start.
  if (s->state->stopping.load()) co_return;
  std::uint32_t n = 0;
  // Capturing locals by reference works because this coroutine stays suspended, with its frame
  // alive, until the blocking call is done.
  auto record_failed_start = [&s, &n] {
    n = load_failed_start_count(s->health_path);
    if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
    write_daemon_health(s->health_path, n);
  };
  co_await s->blocking(std::move(record_failed_start));
  log::warn(kDaemonLogTarget, "daemon_spawner: daemon failed to become healthy (attempt {})", n);
  // One failed start is only logged; the repair event goes out from the second in a row.
  if (n >= 2) s->repair_needed(n);
}

net::awaitable<void> monitor_daemon(std::shared_ptr<const Supervision> s) {
  const auto started = s->now();
  int missed = 0;
  while (true) {
    co_await s->sleep(kMonitorInterval);
    if (s->state->stopping.load()) co_return;
    auto child = co_await s->query_child(true);
    if (child.status == ChildStatus::Exited) {
      log::warn(kDaemonLogTarget, "daemon_spawner: daemon exited after it was healthy ({})",
                process::describe_child_end(*child.end));
      break;
    }
    // Our own running child needs no probe, so the ports matter only when the child query gives
    // neither running nor exited.
    if (child.status == ChildStatus::Running) continue;
    bool alive = false;
    for (auto port : s->ports) {
      alive = co_await s->probe(port);
      if (alive) break;
    }
    // One answer clears the count, so only three misses in a row lead to a restart.
    missed = alive ? 0 : missed + 1;
    if (missed >= kMissedProbeLimit) break;
  }
  auto delay = next_restart_delay(*s->state, s->now() - started);
  if (!delay) {
    log::error(kDaemonLogTarget, "daemon_spawner: daemon keeps crashing after {} restarts, giving up", kRestartLimit);
    co_return;
  }
  log::warn(kDaemonLogTarget, "daemon_spawner: restarting daemon in {}s", delay->count());
  co_await s->sleep(*delay);
  if (s->state->stopping.load()) co_return;
  s->restart();
}

}  // namespace quenzar::daemon
