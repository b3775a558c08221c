#pragma once
// Start at log-in: an XDG autostart entry in <config home>/autostart/<app name>.desktop.
#include "platform/base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenzar::integration {

struct AutostartSettings {
  std::string app_name;      // file name without ".desktop"
  std::string display_name;  // Name= of the entry
  std::string program;       // what the entry starts
  std::vector<std::string> args;
};

// What the program's entry starts: the AppImage of an AppImage run (process::own_appimage), else
// this executable.
std::string autostart_program();

// $XDG_CONFIG_HOME when absolute, else $HOME/.config; nothing without either.
std::optional<std::filesystem::path> config_home();
std::optional<std::filesystem::path> autostart_entry_path(const AutostartSettings& settings);

// The Exec= value: each word quoted by the desktop entry rules when it needs it.
Result<std::string> autostart_exec_line(const AutostartSettings& settings);

Status autostart_enable(const AutostartSettings& settings);
Status autostart_disable(const AutostartSettings& settings);
bool autostart_is_enabled(const AutostartSettings& settings);

}  // namespace quenzar::integration
