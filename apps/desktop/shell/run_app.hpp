#pragma once
// Start-up and shut-down of the desktop program: which process this is (the program or its crash
// reporter), the application's assembly, and the run events that take the exit sequence.
// Errors: a failed build ends the process with status 1. Threading: the main thread only.
#include "platform/webview/app.hpp"

#include <functional>

namespace quenzar::shell {

// Assembles the application and runs its event loop; never returns. Exit status 1 when the
// application cannot be built. `before_run` (tests) sees the built application before the loop starts.
// `argv` is the process's own, as main received it, called before any thread starts: once copied,
// the arguments after the program's name are blanked in place (they may hold a sign-in link).
[[noreturn]] void run_app(int argc, char** argv, std::function<void(fw::App&)> before_run = {});

// Run-event callback: ExitRequested and Exit take the exit sequence (setup.hpp).
void on_run_event(fw::App& app, fw::RunEvent event);

}  // namespace quenzar::shell
