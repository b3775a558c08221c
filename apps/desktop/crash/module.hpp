#pragma once
// Crash reports as a module of the program. Start: the error-report client, the `component` tag
// and the native crash reporter (a process started as the reporter serves it and ends there, so
// this module comes first in the list). Set-up: the check of the previous run, a fresh heartbeat
// and the heartbeat thread. Exit: the clean heartbeat, which also stops the heartbeat thread.
// Errors: every step logs its own failures and goes on. Threading: the steps run on the main thread.
#include "apps/desktop/core/module.hpp"

#include <string>

namespace quenzar::crash_watchdog {

core::Module module();

// The same against another report service and trusted roots (test builds).
core::Module module(std::string dsn, std::string ca_file);

}  // namespace quenzar::crash_watchdog
