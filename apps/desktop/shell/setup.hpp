#pragma once
// The set-up hook and the exit sequence of the program's modules.
// Errors: a failed set-up step throws (the framework ends the program); exit steps answer nothing
// (each logs its own failures). Threading: the main thread.
#include "apps/desktop/core/module.hpp"
#include "platform/webview/app.hpp"

#include <vector>

namespace quenzar::shell {

// Runs once on the main thread when the application is ready: the log, then every module's set-up
// step in list order. Throws with the module's name and error when a step fails; the framework
// then ends the program.
void setup_app(fw::App& app);

// The way out, the same for an exit request, the exit and a failed build (`app` is nullptr): the
// clean mark at every call, then, at the first call only, the exit step of each of `modules` in
// reverse list order.
void run_exit_sequence(fw::App* app, const std::vector<core::Module>& modules);

}  // namespace quenzar::shell
