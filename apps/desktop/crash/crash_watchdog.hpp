#pragma once
// The crash watchdog: the heartbeat file that the running program keeps fresh and marks clean on
// its way out, and the check at the next start that reports a run which ended any other way.
// Errors: write failures are logged at WARN and go no further; an unreadable or invalid file
// gives no verdict. Threading: every function is safe from any thread; writes are serialised.
#include "apps/desktop/crash/heartbeat.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

namespace quenzar::crash_reports {

inline constexpr const char* kLogTarget = "quenzar_hud_lib::crash_watchdog";

// data_dir() joined with "hud-heartbeat.json".
std::filesystem::path heartbeat_path();

// Writes heartbeats to one file: each write goes to a fresh temporary file that is then renamed
// over the old one, so a reader (or a kill mid-write) never sees a partial file. Writes are
// serialised, and once a clean-exit heartbeat is written no later unclean one replaces it.
class HeartbeatWriter {
 public:
  explicit HeartbeatWriter(std::function<std::filesystem::path()> path);
  void write(bool clean_exit);

 private:
  std::function<std::filesystem::path()> path_;
  std::mutex mutex_;
  bool clean_written_ = false;
};

// The process's own writer, at heartbeat_path(). The directory is created 0700 if missing.
void write_heartbeat(bool clean_exit);

// Reads what the previous run left at `path` and judges it; a Crashed verdict is logged at ERROR
// and handed to `report`, any other at DEBUG. Gives the verdict, nothing for a missing or invalid
// file. The file is not changed.
using AbnormalEndReport = std::function<void(std::uint32_t pid, std::uint64_t timestamp_ms)>;
std::optional<SessionVerdict> check_previous_session_at(const std::filesystem::path& path,
                                                        const AbnormalEndReport& report);

// The set-up step: check_previous_session_at(heartbeat_path(), report_abnormal_termination).
void check_previous_session();

// Starts the heartbeat thread once per process (later calls do nothing): every `interval` it
// writes an unclean heartbeat, until `app_exiting` is set.
void start_heartbeat_thread(const std::atomic<bool>& app_exiting,
                            std::chrono::milliseconds interval = kHeartbeatInterval);

// The thread's body.
void heartbeat_loop(const std::atomic<bool>& app_exiting, std::chrono::milliseconds interval);

// One error report about the previous run, on a scope of its own: the process-wide tags stay
// as they are for every later report. Nothing is sent without an error-report client.
void report_abnormal_termination(std::uint32_t pid, std::uint64_t timestamp_ms);

}  // namespace quenzar::crash_reports
