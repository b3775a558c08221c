#pragma once
// Bodies of the small desktop commands: the daemon's token file, the shortcut launch line, the
// settings programs. Errors are CommandErrors as the page sees them. Main thread: the one that
// starts a program waits for it at most its limit.
#include "apps/desktop/core/command_error.hpp"
#include "platform/base/result.hpp"
#include "platform/process/launch_line.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::integration {

using core::CommandError;

template <class T>
using Outcome = Result<T, CommandError>;

// data_dir()/"ipc-token": the daemon writes it, the program only reads it.
std::filesystem::path ipc_token_path();

// The token file's text without white space at either end; `io` when missing, unreadable or not UTF-8.
Outcome<std::string> read_ipc_token(const std::filesystem::path& path);

// The launch prefix a desktop key binding runs (platform/process/launch_line.hpp).
using process::shell_quote;

// shell_quote of the AppImage of an AppImage run (process::own_appimage) or of the running
// executable's path.
Outcome<std::string> global_shortcut_launch_command();

// Runs `open` with the accessibility settings URL and waits at most `limit` for it.
Outcome<Ok> open_accessibility_settings(std::chrono::milliseconds limit = std::chrono::seconds(5));

// Starts the notification settings program of the desktop named in `xdg_current_desktop`.
Outcome<Ok> open_notification_settings(std::string_view xdg_current_desktop);

inline constexpr std::string_view kCaptureScreenTextAnswer =
    "Native OCR not yet implemented \u2014 use daemon screenshot path";

}  // namespace quenzar::integration
