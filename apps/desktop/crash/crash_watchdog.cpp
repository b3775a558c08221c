// The heartbeat writer, the thread that keeps the file fresh, and the verdict at start-up on the
// previous run, with the report sent when that run ended without a clean exit.
#include "apps/desktop/crash/crash_watchdog.hpp"

#include "apps/desktop/core/data_dir.hpp"
#include "apps/desktop/crash/read_file.hpp"
#include "platform/base/atomic_file.hpp"
#include "platform/base/thread.hpp"
#include "platform/crash/private_dir.hpp"
#include "platform/log/log.hpp"
#include "platform/reports/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace quenzar::crash_reports {

namespace {

constexpr std::size_t kMaxHeartbeatFile = 64 * 1024;  // no heartbeat is this large

std::atomic<bool> HEARTBEAT_THREAD_STARTED{false};

}  // namespace

std::filesystem::path heartbeat_path() { return core::data_dir() / "hud-heartbeat.json"; }

HeartbeatWriter::HeartbeatWriter(std::function<std::filesystem::path()> path) : path_(std::move(path)) {}

void HeartbeatWriter::write(bool clean_exit) {
  std::lock_guard lock(mutex_);
  if (clean_written_ && !clean_exit) return;  // the run has ended cleanly: a late periodic write must not undo it
  const std::filesystem::path path = path_();
  // The data directory also holds the daemon's token: whoever creates it first makes it private.
  if (path.has_parent_path()) (void)crash::create_private_dirs(path.parent_path());
  const Heartbeat record{static_cast<std::uint32_t>(getpid()), now_unix_ms(), clean_exit};
  // A fresh file renamed over the old one: a kill mid-write never leaves a half or empty file.
  if (auto written = base::write_file_atomically(path, encode_heartbeat(record), {.mode = 0600}); !written) {
    log::warn(kLogTarget, "crash_watchdog: failed to write heartbeat to {}: {}", path.string(), written.error().full());
    return;
  }
  if (clean_exit) clean_written_ = true;
}

void write_heartbeat(bool clean_exit) {
  static auto* writer = new HeartbeatWriter(heartbeat_path);  // never destroyed: exit paths write late
  writer->write(clean_exit);
}

std::optional<SessionVerdict> check_previous_session_at(const std::filesystem::path& path,
                                                        const AbnormalEndReport& report) {
  auto text = read_and_close(::open(path.c_str(), O_RDONLY | O_CLOEXEC), kMaxHeartbeatFile);
  if (!text) return std::nullopt;
  auto previous = decode_heartbeat(*text);
  if (!previous) return std::nullopt;
  const std::uint64_t now = now_unix_ms();
  const bool running = writer_still_running(previous->pid, previous->timestamp_ms, getpid());
  const SessionVerdict verdict = judge(*previous, now, running);
  if (verdict == SessionVerdict::Crashed) {
    log::error(kLogTarget,
               "crash_watchdog: previous hud session (pid {}) ended without a clean exit \u2014 last heartbeat {}ms "
               "since epoch",
               previous->pid, previous->timestamp_ms);
    if (report) report(previous->pid, previous->timestamp_ms);
  } else {
    log::debug(kLogTarget, "crash_watchdog: previous hud session (pid {}) not reported: {}", previous->pid,
               verdict_name(verdict));
  }
  return verdict;
}

void check_previous_session() { check_previous_session_at(heartbeat_path(), report_abnormal_termination); }

void heartbeat_loop(const std::atomic<bool>& app_exiting, std::chrono::milliseconds interval) {
  for (;;) {
    std::this_thread::sleep_for(interval);
    if (app_exiting.load()) return;
    write_heartbeat(false);
  }
}

void start_heartbeat_thread(const std::atomic<bool>& app_exiting, std::chrono::milliseconds interval) {
  if (HEARTBEAT_THREAD_STARTED.exchange(true)) return;
  // Nobody joins it: it lives as long as the process and ends by itself after the exit flag is set,
  // one sleep later; the exit paths must not wait that long.
  auto started = base::start_outliving_thread({"crash-heartbeat"},
                                              [&app_exiting, interval] { heartbeat_loop(app_exiting, interval); });
  if (!started) {
    // The exit paths still mark the run clean; only a later crash would go unnoticed as Stale.
    log::warn(kLogTarget, "crash_watchdog: failed to start the heartbeat thread: {}", started.error().full());
  }
}

void report_abnormal_termination(std::uint32_t pid, std::uint64_t timestamp_ms) {
  reports::Client* client = reports::active_client();
  if (!client) return;
  reports::Scope scope;
  scope.tags["component"] = "hud-abnormal-termination";
  scope.fingerprint = {"hud-abnormal-termination"};
  scope.extras = {{"previous_pid", pid}, {"last_heartbeat_ms", timestamp_ms}};
  reports::Event event;
  event.level = reports::Level::Error;
  event.message = "hud process terminated abnormally";
  client->capture(std::move(event), std::move(scope));
}

}  // namespace quenzar::crash_reports
