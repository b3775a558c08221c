// The crash_reports module's steps: handlers and report client at start, the reporter process
// once this launch is known to keep running, and at set-up the previous run's check, the
// heartbeat and the left dumps.
#include "apps/desktop/crash/module.hpp"

#include "apps/desktop/crash/crash_watchdog.hpp"
#include "apps/desktop/crash/error_reporting.hpp"
#include "apps/desktop/crash/left_dumps.hpp"
#include "platform/webview/app.hpp"

#include <atomic>

namespace quenzar::crash_reports {

std::atomic<bool> APP_EXITING{false};

core::Module module() { return module(std::string(built_in_dsn()), {}); }

core::Module module(std::string dsn, std::string ca_file) {
  core::Module m;
  m.name = "crash_reports";
  m.start = [dsn = std::move(dsn), ca_file = std::move(ca_file)] {
    install_native_crash_handlers(dsn);  // before the report client starts its thread
    start_error_reports(dsn, ca_file);
    set_component_tag(kComponentTag);
  };
  m.build = [](fw::App& app) {
    // A second launch hands over and ends: a reporter of its own would only be orphaned.
    app.on_instance_claimed([](fw::App&) { start_native_crash_reporter(); });
  };
  m.setup = [](fw::App&) -> Status {
    check_previous_session();
    write_heartbeat(false);
    start_heartbeat_thread(APP_EXITING);
    start_sending_left_dumps();
    return Ok{};
  };
  return m;
}

bool mark_clean_exit() {
  const bool already_exiting = APP_EXITING.exchange(true, std::memory_order_seq_cst);
  write_heartbeat(true);
  return !already_exiting;
}

}  // namespace quenzar::crash_reports
