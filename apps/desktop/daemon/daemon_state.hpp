#pragma once
// The daemon's process-wide state: the child slot (the one daemon this program started, leading a
// process group of its own: process::OwnedChild), the stopping flag set on the way out, the count
// of restarts, and the port the last health check proved. The slot is only touched under its lock; the restart count
// under its own; the two are never held together. Every wait under the slot's lock is bounded (spawn, stop of a child).
// Threading: any thread.
#include "apps/desktop/daemon/ipc_protocol.hpp"
#include "platform/process/owned_child.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quenzar::daemon {

inline constexpr const char* kDaemonLogTarget = "quenzar_hud_lib::daemon";

struct StopLimits {
  std::chrono::milliseconds grace{1500};      // after SIGTERM
  std::chrono::milliseconds kill_wait{1000};  // after SIGKILL
};

struct DaemonState {
  std::mutex child_mutex;
  std::optional<process::OwnedChild> child;  // guarded by child_mutex
  std::atomic<bool> stopping{false};
  std::mutex restarts_mutex;
  std::uint32_t restarts = 0;  // guarded by restarts_mutex
  std::atomic<std::uint16_t> proven_port{kFirstIpcPort};
  StopLimits stop_limits;
};

// The program's one instance.
DaemonState& program_daemon_state();

// Starts the daemon into the slot, holding the slot's lock throughout: with the stopping flag
// set nothing is started (a stop that already emptied the slot stays final); a child already in
// the slot is stopped and reaped first.
struct SlotSpawn {
  enum class Outcome { Started, Stopping, Failed } outcome = Outcome::Failed;
  pid_t pid = -1;     // Started
  std::string error;  // Failed: the system's text
};
SlotSpawn spawn_into_slot(DaemonState& state, const process::OwnedSpawn& plan);

enum class ChildStatus { None, Running, Exited };
struct ChildQuery {
  ChildStatus status = ChildStatus::None;
  std::optional<process::ChildEnd> end;  // Exited
};

// Asks the child in the slot, without waiting, whether it has ended (an ended child's group is
// killed as it is reaped); a failed query counts as running. With `release_when_exited`, an ended
// child leaves the slot.
ChildQuery query_child(DaemonState& state, bool release_when_exited);

// On the way out: sets the stopping flag; the process group of a child in the slot gets SIGTERM,
// a short grace, then SIGKILL, and the child is reaped; the slot is emptied. What the daemon
// started outside its group (after setsid or setpgid) is not reached. Never waits without bound.
void stop_daemon(DaemonState& state);

}  // namespace quenzar::daemon
