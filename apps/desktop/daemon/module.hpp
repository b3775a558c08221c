#pragma once
// The daemon area as a module: its set-up step starts the daemon (reused or spawned, then
// watched) as a task on the runtime, so start-up never waits for it; its exit step stops the
// daemon this program started. Commands: forwarding a sign-in callback, asking for a log-out, and
// the failed-start count the repair prompt reads. The repair itself resets the count with
// write_daemon_health(0) (health_record.hpp).
#include "apps/desktop/core/module.hpp"

namespace quenzar::daemon {

core::Module module();

}  // namespace quenzar::daemon
