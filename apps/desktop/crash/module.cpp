#include "apps/desktop/crash/module.hpp"

#include "apps/desktop/crash/crash_watchdog.hpp"
#include "apps/desktop/crash/error_reporting.hpp"
#include "apps/desktop/crash/left_dumps.hpp"
#include "platform/webview/app.hpp"

#include <atomic>

namespace quenzar::crash_watchdog {

namespace {

// Set by the clean mark, before the clean heartbeat: the heartbeat thread ends at its next wake-up.
std::atomic<bool> g_exiting{false};

}  // namespace

core::Module module() { return module(std::string(built_in_dsn()), {}); }

core::Module module(std::string dsn, std::string ca_file) {
  core::Module m;
  m.name = "crash_reports";
  m.start = [dsn = std::move(dsn), ca_file = std::move(ca_file)] {
    install_native_crash_handlers(dsn);  // before the report client starts its thread
    start_error_reports(dsn, ca_file);
    set_component_tag(kComponentTag);
    run_crash_reporter_if_requested();
  };
  m.build = [](fw::App& app) {
    // A second launch hands over and ends: a reporter of its own would only be orphaned.
    app.on_instance_claimed([](fw::App&) { start_native_crash_reporter(); });
  };
  m.setup = [](fw::App&) -> Status {
    check_previous_session();
    write_heartbeat(false);
    start_heartbeat_thread(g_exiting);
    start_sending_left_dumps();
    return Ok{};
  };
  return m;
}

void mark_clean_exit() {
  g_exiting.exchange(true);
  write_heartbeat(true);
}

}  // namespace quenzar::crash_watchdog
