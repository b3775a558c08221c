// The application's data, log and resource folders, from XDG_DATA_HOME or ~/.local/share and the
// executable's folder.
#include "platform/webview/app.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quenzar::fw {

namespace {

std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

std::string executable_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

}  // namespace

Paths resolve_paths(std::string_view identifier) {
  // Relative values of XDG_DATA_HOME are invalid by the base-directory rules and ignored.
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
    base = xdg;
  else
    base = std::filesystem::path(home_dir()) / ".local" / "share";
  const auto data = base / std::string(identifier);
  return Paths{data.string(), (data / "logs").string(), executable_dir()};
}

}  // namespace quenzar::fw
