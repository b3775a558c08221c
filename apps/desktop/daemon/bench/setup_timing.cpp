// Benchmark helper: the shipped program whose set-up sequence is timed step by step on the main
// thread. Prints "STEP <module> <microseconds>" for each set-up step, "SETUP <microseconds>" for
// the whole sequence, and "CHECK <milliseconds>" for one health check made the blocking way (what
// the daemon step would hold if it waited for its decision), then exits.
// Usage: daemon_setup_timing
#include "apps/desktop/daemon/health_check.hpp"
#include "apps/desktop/shell/log_setup.hpp"
#include "apps/desktop/shell/modules.hpp"
#include "apps/desktop/shell/run_app.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

long long micros_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
}

}  // namespace

int main(int, char** argv) {
  quenzar::shell::run_app(1, argv, [](quenzar::fw::App& app) {
    // The shell's own set-up sequence (setup.cpp), with a clock around each step.
    app.on_setup([](quenzar::fw::App& a) {
      const auto start = Clock::now();
      if (!quenzar::shell::setup_log(a.paths().app_log_dir)) throw std::runtime_error("log");
      for (const auto& module : quenzar::shell::program_modules()) {
        if (!module.setup) continue;
        const auto t = Clock::now();
        if (!module.setup(a)) throw std::runtime_error(std::string(module.name));
        std::printf("STEP %.*s %lld\n", static_cast<int>(module.name.size()), module.name.data(), micros_since(t));
      }
      std::printf("SETUP %lld\n", micros_since(start));
      const auto t = Clock::now();
      (void)quenzar::daemon::check_daemon_health(a.settings().version, quenzar::daemon::program_health_settings());
      std::printf("CHECK %lld\n", micros_since(t) / 1000);
      std::fflush(stdout);
      a.exit(0);
    });
  });
}
