#pragma once
// The module contract: an area of the program is a module with a name, its command rows, and the
// steps it takes at start, at set-up and at exit. The shell lists the modules once, in the order
// of the set-up sequence (shell/modules.cpp); adding an area is its folder plus one line there.
//
// Errors: a set-up step that fails ends the program with its text (only module registrations
// should; steps that can fail for outside reasons log their failure and return Ok).
// Threading: every step runs on the main thread; a step that waits starts a task or thread.
#include "apps/desktop/core/command.hpp"
#include "platform/base/result.hpp"

#include <functional>
#include <string_view>
#include <vector>

namespace quenzar::core {

struct Module {
  std::string_view name;
  std::vector<CommandRow> commands;
  // The events this module sends to the pages (the page-native contract test checks that every
  // event a page listens to is one of them).
  std::vector<std::string_view> events;
  // The framework's module commands ("plugin:<module>|<command>") whose handlers this module
  // registers in its set-up step (the same contract test counts them as answered).
  std::vector<std::string_view> module_commands;
  // Before the application is built (process-wide services such as error reports). The crash
  // reporter process, which builds no application, takes these steps too and no others.
  std::function<void()> start;
  // While the application is assembled: managed state, framework hooks.
  std::function<void(fw::App&)> build;
  // The set-up step, in list order, once the application is ready.
  std::function<Status(fw::App&)> setup;
  // The exit step, in reverse list order, once: at the first exit event, or with no application
  // (nullptr) when building it failed.
  std::function<void(fw::App*)> exit;
};

}  // namespace quenzar::core
