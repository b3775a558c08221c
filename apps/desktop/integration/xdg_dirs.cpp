// The home directory (HOME, else the password database) and the XDG base directories.
#include "apps/desktop/integration/xdg_dirs.hpp"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace quenzar::integration {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return fs::path(h);
  // The record belongs to the C library and a later lookup may overwrite it, so the path is copied
  // out at once.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> xdg_base_dir(const char* variable, const char* fallback) {
  // An empty value fails this test too, since its first character is the terminator.
  if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') return fs::path(v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  // The fallback must be relative, because joining an absolute path would discard home.
  return *home / fallback;
}

}  // namespace quenzar::integration
