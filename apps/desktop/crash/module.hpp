#pragma once
// Crash reports as a module of the program. Start: the crash handlers, the error-report client,
// the `component` tag (the crash reporter process takes this step too, then serves its program:
// error_reporting.hpp). Build: the reporter process, once the launch is known to keep running.
// Set-up: the check of the previous run, a fresh heartbeat, the heartbeat thread and the sending
// of minidumps that earlier uploads left (left_dumps.hpp). The clean mark of the exit paths is
// mark_clean_exit, which the shell's exit sequence takes before the slower exit steps.
// Errors: every step logs its own failures and goes on. Threading: the steps run on the main thread.
#include "apps/desktop/core/module.hpp"

#include <atomic>
#include <string>

namespace quenzar::crash_reports {

core::Module module();

// The same against another report service and trusted roots (test builds).
core::Module module(std::string dsn, std::string ca_file);

// Set once, when the process is about to end, and never cleared: the heartbeat thread ends at its
// next wake-up, and the exit steps run only for the first clean mark.
extern std::atomic<bool> APP_EXITING;

// The exit paths' clean mark: sets APP_EXITING, then writes the clean heartbeat (again at every
// call: each exit event says so). Taken before the exit steps that may take seconds (stopping a
// capture, the daemon), so that a session killed meanwhile is not taken for a crash. True for the
// first call of the process, false once the process was already exiting.
bool mark_clean_exit();

}  // namespace quenzar::crash_reports
