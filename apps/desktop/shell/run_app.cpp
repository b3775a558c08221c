// The program's run: the launch arguments taken and blanked, the crash reporter's branch, the
// application built with its modules, events and commands, and the exit at the end of the run.
#include "apps/desktop/shell/run_app.hpp"

#include "apps/desktop/config/app_settings.hpp"
#include "apps/desktop/config/build_app_context.hpp"
#include "apps/desktop/config/embedded_web_assets.hpp"
#include "apps/desktop/config/queries.hpp"
#include "apps/desktop/crash/error_reporting.hpp"
#include "apps/desktop/shell/dispatch_command.hpp"
#include "apps/desktop/shell/framework_modules.hpp"
#include "apps/desktop/shell/log_setup.hpp"
#include "apps/desktop/shell/modules.hpp"
#include "apps/desktop/shell/setup.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace quenzar::shell {

namespace {

// The launch's arguments, copied; the originals after the program's name are then blanked in place.
// The kernel shows those bytes to every local user (/proc/<pid>/cmdline) for the whole run, and a
// sign-in link's code is among them. Take them before any thread starts: nothing else has read
// them then, and nothing reads them half-blanked.
class LaunchArguments {
 public:
  LaunchArguments(int argc, char** argv) : text_(argv, argv + std::max(argc, 0)) {
    for (int i = 1; i < argc; ++i) std::memset(argv[i], 0, std::strlen(argv[i]));
    for (auto& t : text_) pointers_.push_back(t.data());
    pointers_.push_back(nullptr);
  }
  // The pointers point into the strings held here.
  LaunchArguments(const LaunchArguments&) = delete;
  LaunchArguments& operator=(const LaunchArguments&) = delete;

  int argc() const { return static_cast<int>(text_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> pointers_;
};

// The process ends here, without running destructors: runtime tasks and helper threads may
// still be inside the framework, and tearing it down under them would be worse than leaving.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}
}  // namespace

void on_run_event(fw::App& app, fw::RunEvent event) {
  switch (event) {
    case fw::RunEvent::ExitRequested:
      log::debug(kLibTarget, "exit requested");
      // The exit itself is never prevented.
      run_exit_sequence(&app, program_modules());
      break;
    case fw::RunEvent::Exit:
      log::debug(kLibTarget, "exit");
      run_exit_sequence(&app, program_modules());
      break;
    case fw::RunEvent::Ready:
      break;
  }
}

void run_app(int argc, char** argv, std::function<void(fw::App&)> before_run) {
  LaunchArguments launch(argc, argv);
  const auto& modules = program_modules();
  // The program starts this same executable again as its crash reporter. That process needs the
  // start steps too (the error-report client), then serves its program until it has gone and ends
  // there: it never builds the application.
  const bool crash_reporter = crash_reports::started_as_crash_reporter();
  for (const auto& module : modules)
    if (module.start) module.start();
  if (crash_reporter) crash_reports::serve_as_crash_reporter();

  // The built-in configuration is produced on its own 8 MiB thread (status 101 when it fails).
  config::AppContext context = config::build_app_context_on_thread(config::embedded_web_assets());

  std::unique_ptr<fw::App> app;
  try {
    (void)program_command_table();  // a command given by two modules stops the program here
    app = std::make_unique<fw::App>(config::to_app_settings(context));
    for (const auto& module : modules) {
      // What a module sends the pages comes only from the program: a page may not emit it.
      app->reserve_events({module.events.begin(), module.events.end()});
      if (module.build) module.build(*app);
    }
    register_framework_modules(*app, config::deep_link_schemes(context), config::updater_settings(context));
    app->on_command(
        [&a = *app](fw::Invoke invoke, fw::Reply reply) { dispatch_command(a, std::move(invoke), std::move(reply)); });
    app->on_setup(setup_app);
    app->on_run_event(on_run_event);
  } catch (const std::exception& e) {
    log::error(kLibTarget, "application error: {}", e.what());
    run_exit_sequence(nullptr, modules);
    end_process(1);
  }
  if (before_run) before_run(*app);
  end_process(app->run(launch.argc(), launch.argv()));
}

}  // namespace quenzar::shell
