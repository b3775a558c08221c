// Test harness: the crash-reports module driven the way the shell drives a module (start before
// the application is built, build while it is assembled, set-up when it is ready, the clean mark
// at the exit events) around a framework application without the rest of the program, with a
// crash on demand. Started again as its own crash reporter, like the program, which it then
// serves right after the start step.
//   crash_harness app     framework app (single instance): the reporter starts once the instance
//                         is claimed, set-up runs the watchdog steps, exit events mark it clean
//   crash_harness bare    no windowing at all (for runs as another user and the benchmark)
//   crash_harness check   only the check of the previous run; prints "VERDICT <name>" or "VERDICT none"
// Arguments after the mode are left alone (they stay in the process's memory, as a program's do).
// Environment: QUENZAR_TEST_REPORT_DSN and QUENZAR_TEST_REPORT_CA (the report service and its
// root), QUENZAR_HARNESS_CRASH (segv, overflow, abort, segv-main, overflow-delivery: an overflow
// on the report client's own thread, in a delivery callback), QUENZAR_HARNESS_THREADS (idle
// threads, each with a marker on its stack), QUENZAR_HARNESS_CRASH_AFTER_MS (a pause before the
// crash: the reporter has started meanwhile), QUENZAR_HARNESS_REPORTS (plain reports to send),
// QUENZAR_HARNESS_WINDOW=1 (one web view), QUENZAR_HARNESS_EXHAUST_FDS=1 (no descriptor is left
// when the reporter is started). Prints "READY <pid> <realtime ns> [<child pid>...]" when set up
// (the children it has then, the reporter among them), "CRASH <tid> <function address>" right
// before crashing.
#include "apps/desktop/crash/crash_watchdog.hpp"
#include "apps/desktop/crash/error_reporting.hpp"
#include "apps/desktop/crash/module.hpp"
#include "platform/log/log.hpp"
#include "platform/reports/client.hpp"
#include "platform/webview/app.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace quenzar;
using namespace quenzar::crash_reports;

namespace {

volatile int g_depth_limit = 1 << 30;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

long realtime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

void announce_crash(const void* function) {
  std::printf("CRASH %ld %p\n", static_cast<long>(syscall(SYS_gettid)), function);
  std::fflush(stdout);
}

// A real fault, also in a sanitizer build (which would otherwise stop at the null store itself).
__attribute__((noinline, no_sanitize("undefined"))) void crash_here(bool abort_instead) {
  volatile char marker[40];
  std::strcpy(const_cast<char*>(marker), "QZ-HARNESS-STACK-MARKER");
  announce_crash(reinterpret_cast<const void*>(&crash_here));
  if (abort_instead) std::abort();
  *static_cast<volatile int*>(nullptr) = marker[0];
}

__attribute__((noinline)) int overflow(int depth) {
  volatile char frame[2048];
  frame[0] = static_cast<char>(depth);
  return depth < g_depth_limit ? overflow(depth + 1) + frame[0] : 0;
}

void crash(const std::string& how) {
  usleep(static_cast<useconds_t>(std::atoi(env("QUENZAR_HARNESS_CRASH_AFTER_MS").c_str())) * 1000);
  if (how == "overflow-delivery") {
    reports::Event e;
    e.message = "harness report before an overflow";
    if (auto* client = reports::active_client())
      client->capture(e, {}, [](const reports::Delivery&) {
        announce_crash(reinterpret_cast<const void*>(&overflow));
        overflow(0);
      });
    for (;;) pause();
  }
  if (how == "segv-main") crash_here(false);
  if (how == "abort") crash_here(true);
  std::thread([how] {
    if (how == "overflow") {
      announce_crash(reinterpret_cast<const void*>(&overflow));
      overflow(0);
    }
    crash_here(false);
  }).join();
}

void start_idle_threads(int n) {
  for (int i = 0; i < n; ++i)
    std::thread([i] {
      volatile char marker[32];
      std::snprintf(const_cast<char*>(marker), sizeof marker, "QZ-IDLE-%d", i);
      for (;;) pause();
    }).detach();
}

void flush_reports() {
  if (auto* client = reports::active_client()) client->flush(std::chrono::seconds(20));
}

// Listed by the process itself: it may crash right after this line, and a zombie lists no children.
std::string own_children() {
  std::ifstream in("/proc/self/task/" + std::to_string(getpid()) + "/children");
  std::string out;
  for (pid_t p; in >> p;) out.append(" ").append(std::to_string(p));
  return out;
}

void ready() {
  std::printf("READY %d %ld%s\n", getpid(), realtime_ns(), own_children().c_str());
  std::fflush(stdout);
}

// Runs `start` with every free descriptor busy, then frees them again.
void without_descriptors(const std::function<void()>& start) {
  std::vector<int> held;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  start();
  for (int fd : held) close(fd);
}

// The program's log levels, in a hud.log of the harness's own log directory.
void configure_log(const std::string& dir) {
  log::Config c;
  c.targets = {{"quenzar_hud_lib", log::Level::Debug}};
  c.file.dir = dir;
  if (auto err = log::configure(c)) std::fprintf(stderr, "log: %s\n", err->c_str());
}

fw::AppSettings settings() {
  fw::AppSettings s;
  s.identifier = "com.quenzar.crash-harness";
  s.product_name = "crash harness";
  if (env("QUENZAR_HARNESS_WINDOW") == "1") {
    fw::WindowDefinition main;
    main.label = "main";
    main.url = "index.html";
    s.windows.push_back(main);
  }
  s.assets.lookup = [](std::string_view path) -> std::optional<std::string> {
    if (path == "/index.html") return std::string("<!DOCTYPE html><html><body>harness</body></html>");
    return std::nullopt;
  };
  s.assets.script_hashes = [](std::string_view) { return std::vector<std::string>{}; };
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "app";
  const core::Module crash_reports = module(env("QUENZAR_TEST_REPORT_DSN"), env("QUENZAR_TEST_REPORT_CA"));
  const bool crash_reporter = started_as_crash_reporter();
  crash_reports.start();
  if (crash_reporter) serve_as_crash_reporter();  // never returns

  start_idle_threads(std::atoi(env("QUENZAR_HARNESS_THREADS").c_str()));
  const std::string how = env("QUENZAR_HARNESS_CRASH");

  if (mode == "check") {
    auto verdict = check_previous_session_at(heartbeat_path(), report_abnormal_termination);
    std::printf("VERDICT %s\n", verdict ? verdict_name(*verdict) : "none");
    flush_reports();
    return 0;
  }
  if (mode == "bare") {
    // No single instance to claim: the reporter starts right away.
    if (env("QUENZAR_HARNESS_EXHAUST_FDS") == "1")
      without_descriptors([] { start_native_crash_reporter(); });
    else
      start_native_crash_reporter();
    const int n = std::atoi(env("QUENZAR_HARNESS_REPORTS").c_str());
    for (int i = 0; i < n; ++i) {
      reports::Event e;
      e.message = "harness report " + std::to_string(i);
      if (auto* client = reports::active_client()) client->capture(e);
    }
    flush_reports();
    ready();
    if (!how.empty()) crash(how);
    return 0;
  }

  fw::App app(settings());
  crash_reports.build(app);
  app.on_setup([&](fw::App& a) {
    configure_log(a.paths().app_log_dir);
    if (auto r = crash_reports.setup(a); !r) std::fprintf(stderr, "setup: %s\n", r.error().full().c_str());
    flush_reports();
    ready();
    if (!how.empty()) crash(how);
  });
  app.on_run_event([&](fw::App&, fw::RunEvent event) {
    if (event == fw::RunEvent::ExitRequested || event == fw::RunEvent::Exit) (void)mark_clean_exit();
  });
  const int status = app.run(argc > 0 ? 1 : 0, argv);
  std::fflush(nullptr);
  _exit(status);
}
