// The small desktop commands: reading the IPC token, the shortcut launch line, and starting the
// accessibility and notification settings programs of the running desktop.
#include "apps/desktop/integration/shell_commands.hpp"

#include "platform/process/child_env.hpp"
#include "apps/desktop/core/ipc_token.hpp"
#include "platform/base/text.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace quenzar::integration {

using base::env_text;
using base::is_valid_utf8;
using core::CommandErrorKind;

namespace {

constexpr std::string_view kAccessibilitySettingsUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// One program to try, with its arguments kept as separate words.
struct SettingsProgram {
  const char* program;
  std::vector<std::string> args;
};

// Expects a lower-case desktop name. The list is in order of preference; an empty one means the
// name is unknown, which tells the caller to try the next name.
std::vector<SettingsProgram> notification_candidates(const std::string& desktop) {
  if (desktop == "gnome" || desktop == "unity") return {{"gnome-control-center", {"notifications"}}};
  // `systemsettings5` is started only when `systemsettings` cannot be.
  if (desktop == "kde") return {{"systemsettings", {"kcm_notifications"}}, {"systemsettings5", {"kcm_notifications"}}};
  if (desktop == "cinnamon" || desktop == "x-cinnamon") return {{"cinnamon-settings", {"notifications"}}};
  if (desktop == "xfce") return {{"xfce4-notifyd-config", {}}};
  if (desktop == "mate") return {{"mate-notification-properties", {}}};
  if (desktop == "lxqt") return {{"lxqt-config-notificationd", {}}};
  if (desktop == "budgie") return {{"budgie-control-center", {"notifications"}}};
  return {};
}

}  // namespace

std::filesystem::path ipc_token_path() { return core::ipc_token_path(); }

Outcome<std::string> read_ipc_token(const std::filesystem::path& path) {
  auto token = core::read_ipc_token(path);
  if (!token) return CommandError{CommandErrorKind::Io, "Failed to read IPC token: " + token.error().full()};
  return std::move(token).value();
}

Outcome<std::string> global_shortcut_launch_command() {
  auto prefix = process::own_launch_prefix();
  if (!prefix) return CommandError{CommandErrorKind::Io, prefix.error().message()};
  return std::move(prefix).value();
}

// Blocks the calling thread until `open` ends or `limit` passes, so a failed start, a timeout and
// a non-zero exit each give their own message.
Outcome<Ok> open_accessibility_settings(std::chrono::milliseconds limit) {
  process::ChildCommand c = process::plain_child("open");
  c.args = {std::string(kAccessibilitySettingsUrl)};
  auto started = process::spawn_child(c);
  if (!started)
    return CommandError{CommandErrorKind::Unknown, "open accessibility settings: " + started.error().message()};
  pid_t pid = started.value().pid;
  auto exit = process::wait_child(pid, limit);
  if (!exit) {
    // Still running: it must not hold the main loop; reap it whenever it ends.
    process::reap_child_detached(pid);
    // With the default limit of five seconds the text ends in "no result within 5000 ms".
    return CommandError{CommandErrorKind::Unknown,
                        "open accessibility settings: no result within " + std::to_string(limit.count()) + " ms"};
  }
  if (!exit->success()) return CommandError{CommandErrorKind::Unknown, "open accessibility settings returned non-zero"};
  return Ok{};
}

// Walks the colon-separated list from left to right. For "ubuntu:GNOME", "ubuntu" has no
// candidates, `start` moves to 7, and "gnome" leads to gnome-control-center.
Outcome<Ok> open_notification_settings(std::string_view xdg_current_desktop) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = xdg_current_desktop.find(':', start);
    // For the last part `end` is npos, which as a length takes the rest of the text.
    std::string part(xdg_current_desktop.substr(start, end == std::string_view::npos ? end : end - start));
    for (auto& ch : part)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    auto candidates = notification_candidates(part);
    if (!candidates.empty()) {
      for (const auto& cand : candidates) {
        process::ChildCommand c = process::clean_child_env(cand.program);
        c.args = cand.args;
        // Success means only that the program started: its exit status is not awaited, and the
        // detached reaping keeps it from staying behind as a zombie.
        if (auto started = process::spawn_child(c)) {
          process::reap_child_detached(started->pid);
          return Ok{};
        }
      }
      // The first known desktop decides. With "KDE:GNOME", if neither KDE program starts, the
      // GNOME one is not tried and the error below is returned.
      break;
    }
    // An empty value also ends here, after one empty part without candidates.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Quotes the whole list as it was passed in, not the lower-cased part.
  return core::unsupported_platform_error("no notification settings program for desktop " +
                                          std::string(xdg_current_desktop));
}

}  // namespace quenzar::integration
