#pragma once
// The setup hook and the exit path of the program's modules.
#include "platform/webview/app.hpp"

namespace quenzar::shell {

// Runs once on the main thread when the application is ready: the log, then every module's set-up
// step in list order. Throws with the module's name and error when a step fails; the framework
// then ends the program.
void setup_app(fw::App& app);

// Every module's exit step in reverse list order; only the first call does anything. `app` is
// nullptr when the application could not be built.
void run_exit_steps(fw::App* app);

}  // namespace quenzar::shell
