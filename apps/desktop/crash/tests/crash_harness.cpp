// Test harness: the program's error reporting and crash watchdog wired in the order the shell
// wires them, around a framework application without the rest of the program, with a crash on
// demand. Started again as its own crash reporter, like the program.
//   crash_harness app     framework app: set-up runs the watchdog steps, exit events mark it clean
//   crash_harness bare    no windowing at all (for runs as another user and the benchmark)
//   crash_harness check   only the check of the previous run; prints "VERDICT <name>" or "VERDICT none"
// Environment: QUENZAR_TEST_REPORT_DSN and QUENZAR_TEST_REPORT_CA (the report service and its
// root), QUENZAR_HARNESS_CRASH (segv, overflow, abort, segv-main), QUENZAR_HARNESS_THREADS (idle
// threads, each with a marker on its stack), QUENZAR_HARNESS_REPORTS (plain reports to send),
// QUENZAR_HARNESS_WINDOW=1 (one web view), QUENZAR_HARNESS_EXHAUST_FDS=1 (no descriptor is left
// when the reporter is started). Prints "READY <pid> <realtime ns>" when set up, "CRASH <tid>
// <function address>" right before crashing.
#include "crash_watchdog.hpp"
#include "error_reporting.hpp"
#include "log_setup.hpp"

#include "quenzar/fw/app.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace quenzar;
using namespace quenzar::crash_watchdog;

namespace {

std::atomic<bool> g_exiting{false};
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

__attribute__((noinline)) void crash_here(bool abort_instead) {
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

void ready() {
  std::printf("READY %d %ld\n", getpid(), realtime_ns());
  std::fflush(stdout);
}

// Keeps every free descriptor busy while the reporter is started, then frees them again.
void start_reporter_without_descriptors() {
  std::vector<int> held;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  start_native_crash_reporter();
  for (int fd : held) close(fd);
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
  // The program's own order: client, component tag, then the reporter (a reporter stops here).
  start_error_reports(env("QUENZAR_TEST_REPORT_DSN"), env("QUENZAR_TEST_REPORT_CA"));
  set_component_tag(kComponentTag);
  run_crash_reporter_if_requested();
  if (env("QUENZAR_HARNESS_EXHAUST_FDS") == "1") start_reporter_without_descriptors();
  else start_native_crash_reporter();

  start_idle_threads(std::atoi(env("QUENZAR_HARNESS_THREADS").c_str()));
  const std::string how = env("QUENZAR_HARNESS_CRASH");

  if (mode == "check") {
    auto verdict = check_previous_session_at(heartbeat_path(), report_abnormal_termination);
    std::printf("VERDICT %s\n", verdict ? verdict_name(*verdict) : "none");
    flush_reports();
    return 0;
  }
  if (mode == "bare") {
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
  app.on_setup([&how](fw::App& a) {
    if (auto err = shell::setup_log(a.paths().app_log_dir)) std::fprintf(stderr, "log: %s\n", err->c_str());
    check_previous_session();
    write_heartbeat(false);
    start_heartbeat_thread(g_exiting);
    flush_reports();
    ready();
    if (!how.empty()) crash(how);
  });
  app.on_run_event([](fw::App&, fw::RunEvent event) {
    if (event == fw::RunEvent::ExitRequested || event == fw::RunEvent::Exit) {
      g_exiting.exchange(true);
      write_heartbeat(true);
    }
  });
  const int status = app.run(argc > 0 ? 1 : 0, argv);
  std::fflush(nullptr);
  _exit(status);
}
