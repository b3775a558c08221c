// Sends minidumps that earlier uploads left, one at a time on a thread of its own, after dropping
// those past the count and age bounds; each is removed once the service accepts it.
#include "apps/desktop/crash/left_dumps.hpp"

#include "apps/desktop/crash/crash_watchdog.hpp"
#include "platform/base/thread.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/crash/dump_files.hpp"
#include "platform/crash/private_dir.hpp"
#include "platform/log/log.hpp"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace quenzar::crash_reports {

namespace {

// One dump on its way; the directory outlives the claim (members go in reverse order), also when
// the delivery comes after the sender stopped waiting.
struct Sending {
  std::shared_ptr<base::Fd> dir;
  crash::ClaimedDump file;
  std::mutex mutex;
  std::condition_variable done;
  std::optional<bool> delivered;
};

// Sends one claimed dump and waits for the service's answer; true when it was accepted.
bool send_one(const std::shared_ptr<Sending>& sending, std::string bytes, reports::Client& client) {
  reports::Scope scope;
  // The same report the reporter would have sent, only later.
  scope.tags["event.process"] = "crash-reporter";
  const bool queued = client.capture(minidump_event(sending->file.name(), std::move(bytes)), std::move(scope),
                                     [sending](const reports::Delivery& d) {
                                       if (d.delivered) (void)sending->file.remove();
                                       std::lock_guard lock(sending->mutex);
                                       sending->delivered = d.delivered;
                                       sending->done.notify_all();
                                     });
  if (!queued) return false;
  const auto& o = client.options();
  std::unique_lock lock(sending->mutex);
  sending->done.wait_for(lock, o.connect_timeout + o.send_timeout + std::chrono::seconds(5),
                         [&] { return sending->delivered.has_value(); });
  return sending->delivered.value_or(false);
}

void remove_claimed(const crash::ClaimedDump& file, std::uint64_t bytes, const std::string& reason) {
  if (auto removed = file.remove(); !removed) {
    log::warn(kLogTarget, "crash_watchdog: {}", removed.error().full());
    return;
  }
  log::warn(kLogTarget, "crash_watchdog: removed unsent minidump {} ({} bytes): {}", file.name(), bytes, reason);
}

void drop(int dir_fd, const crash::DumpFile& f, const std::string& reason) {
  auto claimed = crash::claim_dump(dir_fd, f.name);
  if (!claimed) {
    log::warn(kLogTarget, "crash_watchdog: cannot remove unsent minidump {}: {}", f.name, claimed.error().full());
    return;
  }
  if (*claimed) remove_claimed(**claimed, f.bytes, reason);  // else another process is writing or sending it
}

}  // namespace

reports::Event minidump_event(const std::string& file_name, std::string bytes) {
  reports::Event event;
  event.level = reports::Level::Fatal;
  event.attachments.push_back({file_name, "event.minidump", "application/octet-stream", std::move(bytes)});
  return event;
}

void send_left_dumps(int dir_fd, reports::Client& client, std::int64_t now_ms) {
  auto dir = std::make_shared<base::Fd>(dir_fd);
  const crash::DumpPlan plan =
      crash::plan_left_dumps(crash::list_dump_files(dir_fd), now_ms, kMaxLeftDumps, kMaxLeftDumpAge);
  for (const auto& d : plan.drop) drop(dir_fd, d.file, d.reason);
  for (const auto& f : plan.send) {
    auto claimed = crash::claim_dump(dir_fd, f.name);
    if (!claimed) {
      log::warn(kLogTarget, "crash_watchdog: cannot send minidump {}: {}", f.name, claimed.error().full());
      continue;
    }
    if (!*claimed) continue;  // another process is sending it
    auto bytes = (*claimed)->read(kMaxDumpBytes);
    if (!bytes) {
      remove_claimed(**claimed, f.bytes, bytes.error().full());
      continue;
    }
    auto sending = std::shared_ptr<Sending>(new Sending{dir, std::move(**claimed), {}, {}, {}});
    if (!send_one(sending, std::move(*bytes), client)) {
      log::debug(kLogTarget, "crash_watchdog: minidump {} not sent: kept for the next start", f.name);
      return;  // the service is out of reach: the rest wait too
    }
    log::debug(kLogTarget, "crash_watchdog: sent minidump {} that an earlier run left", f.name);
  }
}

void start_sending_left_dumps() {
  reports::Client* client = reports::active_client();
  const auto dir_path = crash::crash_dump_dir();
  if (!client || !dir_path) return;
  // Nobody joins it: each send waits for the service within its own bound, and the start-up that
  // begins it must not wait for them.
  auto started = base::start_outliving_thread({"left-dumps", base::kPlainThreadStack}, [client, path = *dir_path] {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;
    auto dir = crash::open_private_dir(path);
    if (!dir) {
      log::warn(kLogTarget, "crash_watchdog: cannot look for unsent minidumps: {}", dir.error().full());
      return;
    }
    send_left_dumps(*dir, *client, static_cast<std::int64_t>(now_unix_ms()));
  });
  if (!started)
    log::warn(kLogTarget, "crash_watchdog: cannot start sending unsent minidumps: {}", started.error().full());
}

}  // namespace quenzar::crash_reports
