// Where each named base folder lies: XDG variables with their defaults, user folders from
// user-dirs.dirs, and the application's folders under its identifier.
#include "platform/webview/modules/base_dirs.hpp"

#include "platform/webview/scoped_paths.hpp"

#include <glib.h>

#include <cstdlib>

namespace quenzar::fw::modules {

namespace {

// An unset, empty or relative variable gives the fallback under `home`: with XDG_CACHE_HOME unset
// and home "/home/u", ".cache" becomes "/home/u/.cache". An absolute value is returned as it
// stands, and `home` plays no part.
std::string xdg_home(const char* variable, std::string_view home, std::string_view fallback) {
  // Relative values are invalid by the base-directory rules and ignored.
  if (const char* value = std::getenv(variable); value && *value == '/') return value;
  return std::string(home) + "/" + std::string(fallback);
}

// `key` is the middle of the XDG_..._DIR setting and drives the lookup; `name` is the page's word
// for the folder and serves only the error text.
std::string user_dir(std::string_view key, std::string_view name, std::string_view home) {
  if (auto dir = user_dir_setting(key, home, config_home_directory(home))) return *dir;
  // The desktop folder alone has a default; the others are unset until the user names them.
  if (key == "DESKTOP") return std::string(home) + "/Desktop";
  // No return follows, so this relies on fail() not coming back, as do the fail() calls that end
  // base_directory.
  fail("the user's " + std::string(name) + " folder is not set (no XDG_" + std::string(key) +
       "_DIR in user-dirs.dirs)");
}

}  // namespace

std::string base_directory(std::string_view name, const Paths& paths, std::string_view identifier) {
  const std::string home = home_directory();
  // Checked before any name is matched, so that a fallback never turns into a path at the root
  // such as "/.cache". The three exempt names are resolved below without `home`.
  if (home.empty() && name != "Temp" && name != "Resource" && name != "Runtime") fail("no home folder is known");
  const std::string id(identifier);
  if (name == "Home") return home;
  if (name == "Cache") return xdg_home("XDG_CACHE_HOME", home, ".cache");
  if (name == "Config") return xdg_home("XDG_CONFIG_HOME", home, ".config");
  if (name == "Data" || name == "LocalData") return xdg_home("XDG_DATA_HOME", home, ".local/share");
  if (name == "Executable") return xdg_home("XDG_BIN_HOME", home, ".local/bin");
  if (name == "Font") return xdg_home("XDG_DATA_HOME", home, ".local/share") + "/fonts";
  if (name == "AppCache") return xdg_home("XDG_CACHE_HOME", home, ".cache") + "/" + id;
  if (name == "AppConfig") return xdg_home("XDG_CONFIG_HOME", home, ".config") + "/" + id;
  // These folders, like the log and resource ones, come ready-made from `paths`; `identifier`
  // shapes only AppCache and AppConfig.
  if (name == "AppData" || name == "AppLocalData") return paths.app_data_dir;
  if (name == "AppLog" || name == "Log") return paths.app_log_dir;
  if (name == "Resource") return paths.resource_dir;
  if (name == "Temp") return g_get_tmp_dir();
  if (name == "Runtime") {
    // Unlike the folders above, this one has no fallback: a relative value is refused just like an
    // unset one.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') return runtime;
    fail("the user's runtime folder is not set (XDG_RUNTIME_DIR)");
  }
  struct UserDir {
    std::string_view name, key;
  };
  // Page names differ from the setting keys: "Audio" looks up MUSIC, so its setting is
  // XDG_MUSIC_DIR. Matching is exact, including case.
  static constexpr UserDir kUserDirs[] = {{"Audio", "MUSIC"},        {"Desktop", "DESKTOP"},  {"Document", "DOCUMENTS"},
                                          {"Download", "DOWNLOAD"},  {"Picture", "PICTURES"}, {"Public", "PUBLICSHARE"},
                                          {"Template", "TEMPLATES"}, {"Video", "VIDEOS"}};
  for (const auto& d : kUserDirs)
    if (d.name == name) return user_dir(d.key, d.name, home);
  fail("unknown base folder: " + std::string(name));
}

}  // namespace quenzar::fw::modules
