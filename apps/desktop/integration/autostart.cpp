// Writes, removes and checks the XDG autostart entry, whose Exec line starts this AppImage or this
// executable.
#include "apps/desktop/integration/autostart.hpp"

#include "apps/desktop/integration/xdg_dirs.hpp"
#include "platform/base/atomic_file.hpp"
#include "platform/base/desktop_exec.hpp"
#include "platform/process/launch_line.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include <unistd.h>

namespace quenzar::integration {

namespace fs = std::filesystem;

// In an AppImage run /proc/self/exe points into a mount that is gone after exit, so the AppImage's
// own path comes first. If the link cannot be read, the bare name is left for the PATH lookup at
// log-in.
std::string autostart_program() {
  if (auto appimage = process::own_appimage()) return *appimage;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("quenzar-hud") : exe.string();
}

std::optional<fs::path> config_home() { return xdg_base_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> autostart_entry_path(const AutostartSettings& settings) {
  auto base = config_home();
  if (!base) return std::nullopt;
  return *base / "autostart" / (settings.app_name + ".desktop");
}

// Quotes the program and each argument separately, so a space inside one does not split it:
// /opt/My App with --hidden stays two words. One refused word fails the whole line.
Result<std::string> autostart_exec_line(const AutostartSettings& settings) {
  std::string line;
  std::vector<std::string> words{settings.program};
  words.insert(words.end(), settings.args.begin(), settings.args.end());
  for (const auto& w : words) {
    QZ_TRY(std::string word, base::desktop_exec_word(w));
    if (!line.empty()) line += ' ';
    line += word;
  }
  return line;
}

Status autostart_enable(const AutostartSettings& settings) {
  auto path = autostart_entry_path(settings);
  if (!path) return Error("no home directory");
  // Built before anything touches the disk, so a refused word leaves no new directory and any
  // existing entry as it was.
  QZ_TRY(std::string exec, autostart_exec_line(settings));
  std::string name = settings.display_name;
  // A line break in the name would end the Name= line and let the rest be read as another key.
  for (auto& c : name)
    if (c == '\n' || c == '\r') c = ' ';
  std::string content = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nExec=" + exec +
                        "\nStartupNotify=false\nTerminal=false\n";
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return Error(ec.message());
  // A crash never leaves half an entry.
  return base::write_file_atomically(*path, content);
}

Status autostart_disable(const AutostartSettings& settings) {
  auto path = autostart_entry_path(settings);
  if (!path) return Error("no home directory");
  // An entry that is already absent counts as disabled, so calling this twice succeeds.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return Error(std::strerror(errno));
  return Ok{};
}

// Only the presence of a regular file counts, links followed; the entry's content is not read. No
// home directory or a failed lookup gives false.
bool autostart_is_enabled(const AutostartSettings& settings) {
  auto path = autostart_entry_path(settings);
  std::error_code ec;
  return path && fs::is_regular_file(*path, ec);
}

}  // namespace quenzar::integration
