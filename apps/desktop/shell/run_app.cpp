#include "apps/desktop/shell/run_app.hpp"

#include "apps/desktop/config/app_settings.hpp"
#include "apps/desktop/config/build_app_context.hpp"
#include "apps/desktop/config/embedded_web_assets.hpp"
#include "apps/desktop/config/queries.hpp"
#include "apps/desktop/crash/module.hpp"
#include "apps/desktop/shell/dispatch_command.hpp"
#include "apps/desktop/shell/framework_modules.hpp"
#include "apps/desktop/shell/log_setup.hpp"
#include "apps/desktop/shell/modules.hpp"
#include "apps/desktop/shell/setup.hpp"
#include "platform/log/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <unistd.h>

namespace quenzar::shell {

std::atomic<bool> APP_EXITING{false};

namespace {
// The process ends here, without running destructors: runtime tasks and helper threads may
// still be inside the framework, and tearing it down under them would be worse than leaving.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}
}  // namespace

// The clean mark comes before the exit steps: stopping a capture or the daemon may take seconds,
// and a session killed meanwhile has still ended on purpose.
void mark_clean_exit() {
  APP_EXITING.exchange(true, std::memory_order_seq_cst);
  crash_watchdog::mark_clean_exit();
}

void on_run_event(fw::App& app, fw::RunEvent event) {
  switch (event) {
    case fw::RunEvent::ExitRequested:
      mark_clean_exit();
      log::debug(kLibTarget, "exit requested");
      // The exit itself is never prevented.
      run_exit_steps(&app);
      break;
    case fw::RunEvent::Exit:
      mark_clean_exit();
      log::debug(kLibTarget, "exit");
      run_exit_steps(&app);
      break;
    case fw::RunEvent::Ready:
      break;
  }
}

void run_app(int argc, char** argv, std::function<void(fw::App&)> before_run) {
  for (const auto& module : program_modules())
    if (module.start) module.start();

  // The built-in configuration is produced on its own 8 MiB thread (status 101 when it fails).
  config::AppContext context = config::build_app_context_on_thread(config::embedded_web_assets());

  std::unique_ptr<fw::App> app;
  try {
    (void)program_command_table();  // a command given by two modules stops the program here
    app = std::make_unique<fw::App>(config::to_app_settings(context));
    for (const auto& module : program_modules()) {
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
    mark_clean_exit();
    run_exit_steps(nullptr);
    end_process(1);
  }
  if (before_run) before_run(*app);
  end_process(app->run(argc, argv));
}

}  // namespace quenzar::shell
