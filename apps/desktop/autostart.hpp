#pragma once
// Start at log-in: an XDG autostart entry in <config home>/autostart/<app name>.desktop.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quenzar::shell {

struct AutostartSettings {
  std::string app_name;      // file name without ".desktop"
  std::string display_name;  // Name= of the entry
  std::string program;       // what the entry starts
  std::vector<std::string> args;
};

struct AutostartError {
  std::string message;
};

// $XDG_CONFIG_HOME when absolute, else $HOME/.config; nothing without either.
std::optional<std::filesystem::path> config_home();
std::optional<std::filesystem::path> autostart_entry_path(const AutostartSettings& settings);

// The Exec= value: each word quoted by the desktop entry rules when it needs it.
std::variant<std::string, AutostartError> autostart_exec_line(const AutostartSettings& settings);

std::optional<AutostartError> autostart_enable(const AutostartSettings& settings);
std::optional<AutostartError> autostart_disable(const AutostartSettings& settings);
bool autostart_is_enabled(const AutostartSettings& settings);

}  // namespace quenzar::shell
