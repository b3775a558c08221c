#pragma once
// Start-up and shut-down of the desktop program.
#include "platform/webview/app.hpp"

#include <atomic>
#include <functional>

namespace quenzar::shell {

// Set once when the process is about to end; never cleared. Background loops read it to stop.
extern std::atomic<bool> APP_EXITING;

// Assembles the application and runs its event loop; never returns. Exit status 1 when the
// application cannot be built. `before_run` (tests) sees the built application before the loop starts.
[[noreturn]] void run_app(int argc, char** argv, std::function<void(fw::App&)> before_run = {});

// Run-event callback: ExitRequested and Exit mark the end of the process, then run the exit steps.
void on_run_event(fw::App& app, fw::RunEvent event);

// Sets APP_EXITING and writes the clean heartbeat; every exit path calls it first.
void mark_clean_exit();

}  // namespace quenzar::shell
