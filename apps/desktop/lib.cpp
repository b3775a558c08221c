#include "lib.hpp"

#include "audio/audio_state.hpp"

#include "dispatch_command.hpp"
#include "framework_modules.hpp"
#include "log_setup.hpp"
#include "setup.hpp"
#include "window_state_module.hpp"

#include "quenzar/config/app_settings.hpp"
#include "quenzar/config/build_app_context.hpp"
#include "quenzar/config/embedded_web_assets.hpp"
#include "quenzar/config/queries.hpp"
#include "quenzar/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <unistd.h>

namespace quenzar::shell {

std::atomic<bool> APP_EXITING{false};

namespace {
constexpr const char* kTarget = "quenzar_hud_lib";

// The process ends here, without running destructors: runtime tasks and helper threads may
// still be inside the framework, and tearing it down under them would be worse than leaving.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}
}  // namespace

void mark_clean_exit() {
  APP_EXITING.exchange(true, std::memory_order_seq_cst);
  // Crash watchdog: write_heartbeat(clean_exit = true) goes here.
}

void on_run_event(fw::App& app, fw::RunEvent event) {
  switch (event) {
    case fw::RunEvent::ExitRequested:
      APP_EXITING.exchange(true, std::memory_order_seq_cst);
      log::debug(kTarget, "exit requested");
      save_window_state(app);
      // Crash watchdog: write_heartbeat(clean_exit = true) goes here.
      // Daemon supervision: stop_daemon() goes here. The exit itself is never prevented.
      break;
    case fw::RunEvent::Exit:
      APP_EXITING.exchange(true, std::memory_order_seq_cst);
      log::debug(kTarget, "exit");
      // Crash watchdog: write_heartbeat(clean_exit = true) goes here.
      break;
    case fw::RunEvent::Ready:
      break;
  }
}

void run_app(int argc, char** argv, std::function<void(fw::App&)> before_run) {
  // Error reporting: start the error-report client (release "quenzar-hud@1.2.0", environment,
  // proxies, certificate check), set the scope tag `component` and start the native crash
  // reporter here; a process started as the crash reporter serves it and exits without going on.

  // The built-in configuration is produced on its own 8 MiB thread (status 101 when it fails).
  config::AppContext context = config::build_app_context_on_thread(config::embedded_web_assets());

  std::unique_ptr<fw::App> app;
  try {
    app = std::make_unique<fw::App>(config::to_app_settings(context));
    // The program's one managed state, idle until a capture starts.
    app->state().manage(std::make_shared<audio::AudioState>());
    register_framework_modules(*app, config::deep_link_schemes(context));
    app->on_command([&a = *app](fw::Invoke invoke, fw::Reply reply) {
      dispatch_command(a, std::move(invoke), std::move(reply));
    });
    app->on_setup(setup_app);
    app->on_run_event(on_run_event);
  } catch (const std::exception& e) {
    log::error(kTarget, "application error: {}", e.what());
    mark_clean_exit();
    // Daemon supervision: stop_daemon() goes here.
    end_process(1);
  }
  if (before_run) before_run(*app);
  end_process(app->run(argc, argv));
}

}  // namespace quenzar::shell
