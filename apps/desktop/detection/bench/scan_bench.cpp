// CPU cost of one meeting-app scan on a crowded desktop, against `ps -e -o comm` over the same
// process table in the same run, and the idle wake-ups of the default-input watch.
// Run through scan_bench.sh, which gives it a private PID namespace, X server and sound server.
#include "apps/desktop/detection/input_watch.hpp"
#include "apps/desktop/detection/scan.hpp"
#include "apps/desktop/detection/tests/proc_rig.hpp"
#include "apps/desktop/detection/tests/x11_desk.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace quenzar;
using namespace quenzar::detection;
using namespace quenzar::detection::testing;

namespace {

constexpr int kProcesses = 1500;
constexpr int kStreams = 50;
constexpr int kWindows = 200;
// Odd, so the median is a measured value: the fifth of nine after sorting.
constexpr int kRounds = 9;

// Counts only the CPU time of the calling thread, so time spent blocked on a server's reply, or
// work done in another process, is not in the figures.
double thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Takes a copy, so sorting leaves the caller's samples in round order. Must not be called with an
// empty vector.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU time (user + system) of one `ps -e -o comm` run, its output discarded.
double ps_cpu_ms() {
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    execlp("ps", "ps", "-e", "-o", "comm", static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit skips the stdio flush, which would otherwise write out
    // output buffered by the parent a second time.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, so earlier children do not add to the result as
  // they would with getrusage(RUSAGE_CHILDREN).
  wait4(pid, &status, 0, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Counts the numeric entries of /proc, one per process; threads are not listed there.
std::size_t process_count() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc"))
    if (std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0]))) ++n;
  return n;
}

// Adds the voluntary and nonvoluntary lines of the thread's status file, since both contain
// "ctxt_switches:". A file that cannot be opened gives 0.
long context_switches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  std::string line;
  while (std::getline(in, line))
    if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int watch_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::string fixture = QUENZAR_FIXTURE_PROCESS;
  Procs procs;
  std::vector<pid_t> bulk;
  // The crowd: plain processes, plus the programs that make a scan do all of its work.
  const pid_t zoom = procs.start("zoom", fixture);
  const pid_t chrome = procs.start("/opt/google/chrome/chrome", fixture);
  for (int i = 0; i < 5; ++i) procs.start("/opt/google/chrome/chrome", fixture, {"--type=renderer"});
  // Of the 50 streams, i = 0, 10, 20, 30 and 40 are real pacat recordings under the name "chrome";
  // the other 45 are fixtures asked to record corked.
  for (int i = 0; i < kStreams; ++i) {
    if (i % 10 == 0)
      procs.start("chrome", "pacat", {"--record", "--latency-msec=500", "/dev/null"});
    else
      procs.start("recorder", fixture, {}, {{"QUENZAR_FIXTURE_RECORD", "corked"}});
  }
  // Fills up to the target counting whatever already runs, the crowd above included. A failed
  // spawn ends the filling early, which is why the report prints the real process count.
  while (static_cast<int>(process_count()) < kProcesses) {
    auto c = process::plain_child("sleep");
    c.args = {"600"};
    auto child = process::spawn_child(c);
    if (!child) break;
    bulk.push_back(child->pid);
  }
  {
    pulse::PulseClient client{"bench", false, std::nullopt};
    // The recorders connect in their own time; measuring before they are all listed would time a
    // smaller desktop. The client lives in this block only, so it is gone before the rounds start.
    eventually([&] {
      auto s = pulse::list_recording_streams(client);
      return s && static_cast<int>(s->size()) >= kStreams;
    });
  }
  X11Desk desk;
  xcb_window_t active = 0;
  for (int i = 0; i < kWindows; ++i) {
    const bool meeting = i == kWindows / 2;
    auto w = desk.add(meeting ? chrome : 1000 + i,
                      meeting ? "Meet - abc-defg-hij - Google Chrome" : "Window " + std::to_string(i));
    if (meeting) active = w;
  }
  // Done after the last window is added, so the browser's meeting window, number 100, is the
  // active one that the scans read.
  desk.activate(active);

  MeetingDetector warm = init_meeting_detector();
  // Run once outside the timing, so first-use costs of the kept detector do not fall into the
  // first warm sample.
  auto first = scan_meeting_apps(warm);
  std::vector<double> warm_ms, cold_ms, ps_ms, proc_ms, pulse_ms, x11_ms;
  std::size_t found = 0;
  // Each round takes one sample of every kind, so a slow spell of the machine touches all the
  // series rather than one.
  for (int r = 0; r < kRounds; ++r) {
    double t0 = thread_cpu_ms();
    (void)read_process_table();
    proc_ms.push_back(thread_cpu_ms() - t0);
    t0 = thread_cpu_ms();
    (void)pulse::list_recording_streams(warm.pulse);
    (void)pulse::query_default_input(warm.pulse);
    pulse_ms.push_back(thread_cpu_ms() - t0);
    t0 = thread_cpu_ms();
    (void)read_active_window(warm.x11);
    x11_ms.push_back(thread_cpu_ms() - t0);
    t0 = thread_cpu_ms();
    found = scan_meeting_apps(warm).size();
    warm_ms.push_back(thread_cpu_ms() - t0);
    // Built before the clock is read: the cold figure covers the scan alone, not the construction
    // of the detector.
    MeetingDetector cold = init_meeting_detector();
    t0 = thread_cpu_ms();
    (void)scan_meeting_apps(cold);
    cold_ms.push_back(thread_cpu_ms() - t0);
    ps_ms.push_back(ps_cpu_ms());
  }
  std::printf("desktop: %zu processes, %d recording streams, %d windows; scan found %zu apps (zoom %d, chrome %d)\n",
              process_count(), kStreams, kWindows, found, zoom, chrome);
  std::printf("scan CPU, kept connections (the loop): median %.2f ms\n", median(warm_ms));
  std::printf("scan CPU, fresh connections (one-off):  median %.2f ms\n", median(cold_ms));
  std::printf("  one-off scan parts: /proc %.2f ms, PulseAudio %.2f ms, X11 %.2f ms\n", median(proc_ms),
              median(pulse_ms), median(x11_ms));
  std::printf("ps -e -o comm CPU:                     median %.2f ms\n", median(ps_ms));
  std::printf("ratio scan/ps: %.2f (kept), %.2f (fresh)\n", median(warm_ms) / median(ps_ms),
              median(cold_ms) / median(ps_ms));
  // One scan every 3000 ms: a median of 6 ms would print 0.200 %.
  std::printf("share of one core at a 3 s cadence: %.3f %%\n", median(warm_ms) / 3000.0 * 100.0);
  (void)first;

  // The input watch left alone: how often its thread wakes.
  MeetingDetectorState state;
  // Set by hand in place of a start command; the generation must match the 1 passed to the watch
  // below.
  state.running = true;
  state.generation = 1;
  std::atomic<pid_t> tid{0};
  std::thread watch([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    watch_default_input(state, 1, [](std::string_view, const nlohmann::json&) {});
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));  // past its first report
  // Only the difference of two readings is used, so the switches of the thread's start-up cancel
  // out.
  const long before = context_switches(tid);
  std::this_thread::sleep_for(std::chrono::seconds(watch_seconds));
  const long wakeups = context_switches(tid) - before;
  {
    // The lock is scoped so that it is released before the notify and the join; the watch could
    // otherwise be left waiting for it while this thread waits in join.
    DetectorLock lock(state);
    lock->running = false;
  }
  state.changed.notify_all();
  // The thread refers to `state` and `tid` on this stack, so it has to end before main returns.
  watch.join();
  std::printf("input watch: %.1f wake-ups per minute idle (its 2 s cadence alone: 30)\n",
              wakeups * 60.0 / watch_seconds);
  // All are signalled before the first wait, so they die side by side; the second loop then reaps
  // them.
  for (pid_t p : bulk) kill(p, SIGKILL);
  for (pid_t p : bulk) waitpid(p, nullptr, 0);
}
