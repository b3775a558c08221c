#include "apps/desktop/crash/module.hpp"

#include "apps/desktop/crash/crash_watchdog.hpp"
#include "apps/desktop/crash/error_reporting.hpp"

#include <atomic>

namespace quenzar::crash_watchdog {

namespace {

// Set by the exit step, before the clean heartbeat: the heartbeat thread ends at its next wake-up.
std::atomic<bool> g_exiting{false};

}  // namespace

core::Module module() { return module(std::string(built_in_dsn()), {}); }

core::Module module(std::string dsn, std::string ca_file) {
  core::Module m;
  m.name = "crash_reports";
  m.start = [dsn = std::move(dsn), ca_file = std::move(ca_file)] {
    start_error_reports(dsn, ca_file);
    set_component_tag(kComponentTag);
    run_crash_reporter_if_requested();
    start_native_crash_reporter();
  };
  m.setup = [](fw::App&) -> Status {
    check_previous_session();
    write_heartbeat(false);
    start_heartbeat_thread(g_exiting);
    return Ok{};
  };
  m.exit = [](fw::App*) {
    g_exiting.exchange(true);
    write_heartbeat(true);
  };
  return m;
}

}  // namespace quenzar::crash_watchdog
