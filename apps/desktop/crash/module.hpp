#pragma once
// Crash reports as a module of the program. Start: the crash handlers, the error-report client,
// the `component` tag (a process started as the reporter serves it and ends there, so this module
// comes first in the list). Build: the reporter process, once the launch is known to keep running.
// Set-up: the check of the previous run, a fresh heartbeat, the heartbeat thread and the sending
// of minidumps that earlier uploads left (left_dumps.hpp). The clean
// mark of the exit paths is mark_clean_exit, which the shell calls before the slower exit steps.
// Errors: every step logs its own failures and goes on. Threading: the steps run on the main thread.
#include "apps/desktop/core/module.hpp"

#include <string>

namespace quenzar::crash_watchdog {

core::Module module();

// The same against another report service and trusted roots (test builds).
core::Module module(std::string dsn, std::string ca_file);

// The exit paths' clean mark: the heartbeat thread stops at its next wake-up and the heartbeat
// says the run ended cleanly. Written before the exit steps that may take seconds (stopping a
// capture, the daemon), so that a session killed meanwhile is not taken for a crash.
void mark_clean_exit();

}  // namespace quenzar::crash_watchdog
