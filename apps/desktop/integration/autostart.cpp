#include "apps/desktop/integration/autostart.hpp"

#include "platform/base/atomic_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include <pwd.h>
#include <unistd.h>

namespace quenzar::integration {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Quotes one Exec word: reserved characters put it in double quotes, where ", $ and ` take a
// backslash; then every backslash is doubled again for the entry's string escaping.
std::string exec_word(const std::string& word) {
  if (!word.empty() && word.find_first_of(kReserved) == std::string::npos) return word;
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '$' || c == '`') quoted += "\\\\";  // backslash, itself escaped once more
    if (c == '\\') {
      quoted += "\\\\\\\\";
      continue;
    }
    quoted += c;
  }
  return quoted + "\"";
}

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return fs::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> config_home() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') return fs::path(x);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<fs::path> autostart_entry_path(const AutostartSettings& settings) {
  auto base = config_home();
  if (!base) return std::nullopt;
  return *base / "autostart" / (settings.app_name + ".desktop");
}

Result<std::string> autostart_exec_line(const AutostartSettings& settings) {
  std::string line;
  std::vector<std::string> words{settings.program};
  words.insert(words.end(), settings.args.begin(), settings.args.end());
  for (const auto& w : words) {
    // A line break would end the Exec= line and let the rest pose as further keys.
    if (w.find_first_of("\r\n") != std::string::npos)
      return Error("the program path holds a line break");
    if (!line.empty()) line += ' ';
    line += exec_word(w);
  }
  return line;
}

Status autostart_enable(const AutostartSettings& settings) {
  auto path = autostart_entry_path(settings);
  if (!path) return Error("no home directory");
  QZ_TRY(std::string exec, autostart_exec_line(settings));
  std::string name = settings.display_name;
  for (auto& c : name)
    if (c == '\n' || c == '\r') c = ' ';
  std::string content = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name +
                        "\nExec=" + exec + "\nStartupNotify=false\nTerminal=false\n";
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return Error(ec.message());
  // A crash never leaves half an entry.
  return base::write_file_atomically(*path, content);
}

Status autostart_disable(const AutostartSettings& settings) {
  auto path = autostart_entry_path(settings);
  if (!path) return Error("no home directory");
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return Error(std::strerror(errno));
  return Ok{};
}

bool autostart_is_enabled(const AutostartSettings& settings) {
  auto path = autostart_entry_path(settings);
  std::error_code ec;
  return path && fs::is_regular_file(*path, ec);
}

}  // namespace quenzar::integration
