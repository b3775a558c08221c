// The program's one daemon state: spawning into the child slot, asking whether the child still
// runs, and stopping it on the way out.
#include "apps/desktop/daemon/daemon_state.hpp"

#include "platform/log/log.hpp"

namespace quenzar::daemon {

namespace {

// Stops and reaps the child; logs when it would not go.
void stop_child(process::OwnedChild& child, const StopLimits& limits) {
  if (!child.stop(limits.grace, limits.kill_wait))
    log::warn(kDaemonLogTarget, "daemon_spawner: daemon (pid {}) did not end after SIGKILL", child.pid());
}

}  // namespace

DaemonState& program_daemon_state() {
  static auto* state = new DaemonState();  // used by tasks until the process ends
  return *state;
}

SlotSpawn spawn_into_slot(DaemonState& state, const process::OwnedSpawn& plan) {
  using Outcome = SlotSpawn::Outcome;
  std::lock_guard lock(state.child_mutex);
  if (state.stopping.load()) return {Outcome::Stopping, -1, {}};
  if (state.child) {
    log::info(kDaemonLogTarget, "daemon_spawner: stopping daemon (pid {}) before starting another", state.child->pid());
    stop_child(*state.child, state.stop_limits);
    state.child.reset();
  }
  auto child = process::OwnedChild::spawn(plan);
  if (!child) return {Outcome::Failed, -1, child.error().full()};
  const pid_t pid = child->pid();
  state.child.emplace(std::move(child).value());
  return {Outcome::Started, pid, {}};
}

ChildQuery query_child(DaemonState& state, bool release_when_exited) {
  std::lock_guard lock(state.child_mutex);
  if (!state.child) return {};
  auto end = state.child->try_wait();
  if (!end) return {ChildStatus::Running, std::nullopt};
  if (release_when_exited) state.child.reset();
  return {ChildStatus::Exited, end};
}

void stop_daemon(DaemonState& state) {
  state.stopping.store(true);
  std::lock_guard lock(state.child_mutex);
  if (!state.child) return;
  log::info(kDaemonLogTarget, "daemon_spawner: stopping daemon (pid {})", state.child->pid());
  stop_child(*state.child, state.stop_limits);
  state.child.reset();
}

}  // namespace quenzar::daemon
