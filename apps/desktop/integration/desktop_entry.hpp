#pragma once
// The program's desktop entry: moves the autostart entry and the default-application records from
// the old entry name to the current one, installs the application entry of an AppImage run (it
// declares the quenzar: scheme), and then refreshes the desktop database and the scheme's default.
// Errors: each is logged with "desktop_entry: " and never stops the program. Threading: blocking
// (files, two programs with a time limit); the set-up step runs it on a worker thread.
#include "platform/base/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::integration {

inline constexpr const char* kOldEntryName = "Quenzar.desktop";
inline constexpr const char* kEntryName = "com.quenzar.desktop.desktop";
inline constexpr const char* kSchemeType = "x-scheme-handler/quenzar";

// One line of a mimeapps.list with every "Quenzar.desktop" item renamed and repeats of the new
// name dropped; nothing when the line has no such item.
std::optional<std::string> migrate_mimeapps_line(std::string_view line);

// The whole file's text migrated; nothing when no line changed.
std::optional<std::string> migrate_mimeapps_text(std::string_view text);

// The application entry that starts `appimage` (refused for a path no entry can name: a line
// break, a %, another control character).
Result<std::string> desktop_entry_content(std::string_view appimage);

struct DesktopEntryPrograms {
  std::string update_database = "update-desktop-database";
  std::string xdg_mime = "xdg-mime";
  std::chrono::milliseconds limit{10000};  // per program run
};

// Rewrites a file whole (temporary file and rename) with the old file's permission bits; a link
// keeps being a link and the file it points to is replaced.
Status replace_file_keeping_mode(const std::filesystem::path& path, std::string_view content);

void install_desktop_entry(const DesktopEntryPrograms& programs = {});

}  // namespace quenzar::integration
