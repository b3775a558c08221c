#pragma once
// What an admitted command may reach: URL and path scope checks, the base-directory variables
// of path values, and files confined to a folder, opened beneath the folder that was checked.
// Errors are values (a refusal with its reason); threading: no shared state, any thread.
#include "platform/webview/admission.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenzar::fw {

struct Paths;

// Where the base-directory variables of path values point. An absent directory resolves to
// nothing, and a value that uses it matches nothing. Other variables resolve to nothing.
struct BaseDirs {
  std::optional<std::string> download;  // $DOWNLOAD
  std::optional<std::string> app_log;   // $APPLOG
  std::optional<std::string> lookup(std::string_view variable) const;
};

// The names of a path between its slashes ("a//b/" -> "a", "b").
std::vector<std::string_view> path_names(std::string_view path);

// HOME, else the password database's home folder; empty without either.
std::string home_directory();
// XDG_CONFIG_HOME when absolute, else <home>/.config.
std::string config_home_directory(std::string_view home);
// XDG_<key>_DIR of "<config_home>/user-dirs.dirs" ("DOWNLOAD", "DOCUMENTS", ...) as the file
// sets it ("$HOME" expanded; relative values are invalid), unchecked on the disk.
std::optional<std::string> user_dir_setting(std::string_view key, std::string_view home, std::string_view config_home);

// $DOWNLOAD from XDG_DOWNLOAD_DIR of "<config_home>/user-dirs.dirs". Unset, unreadable, not a
// directory, or (links resolved) "/", the home folder or any folder that holds it: nothing, so
// that a missing or odd setting never widens the scope to every file of the user.
std::optional<std::string> download_dir(std::string_view home, std::string_view config_home);

// Both variables, from HOME, XDG_CONFIG_HOME and the framework's paths, read at each call.
BaseDirs current_base_dirs(const Paths& paths);

// A location inside a checked folder: the folder's real path and the path below it, as they
// were when checked (no link, "." or ".." in either).
struct ScopedPath {
  std::string folder;
  std::string relative;  // empty: the folder itself
  std::string full() const;
};

struct PathCheck {
  std::optional<ScopedPath> path;  // absent: refused
  std::string reason;              // why, when refused
};

// Resolves `path` (absolute, or relative to `relative_to`) to its real location and accepts it
// only inside the real location of `folder`. NUL, empty paths and "." or ".." names are refused
// before anything is looked up. A missing last name is allowed (a file about to be created).
PathCheck resolve_beneath(std::string_view folder, std::string_view path, std::string_view relative_to);

// Opens a checked path relative to its folder so that nothing can change between check and
// use: a link or an escape that appeared since is refused (openat2 with RESOLVE_BENEATH and no
// links; where the kernel lacks it, a walk of O_NOFOLLOW opens). A link as the last name is
// refused too, also with O_PATH (ELOOP). -1 with errno on failure.
int open_beneath(const ScopedPath& path, int flags, mode_t mode = 0);
int open_beneath_walking(const ScopedPath& path, int flags, mode_t mode = 0);

// A URL is allowed when a "url" allow value matches it and no "url" deny value does.
bool url_in_scope(const ScopeValues& scopes, std::string_view url);
// A path is allowed when a "path" allow value matches its real location and no "path" deny
// value does; the answer names the folder of the matching allow value. Relative paths are taken
// from the working directory. No values: refused.
PathCheck path_in_scope(const ScopeValues& scopes, std::string_view path, const BaseDirs& dirs);

// File names of commands granted without a scope. A store is one plain name inside a folder of
// its own in the application data folder, apart from the files the program keeps there (its
// window geometry and the like); an icon or image path lies inside the resource folder (relative
// paths are taken from it).
inline constexpr const char* kStoresFolder = "stores";       // the stores' folder in the data folder
std::string store_directory(std::string_view app_data_dir);  // <app_data_dir>/stores
PathCheck store_file(std::string_view name, std::string_view app_data_dir);
PathCheck resource_file(std::string_view path, std::string_view resource_dir);

}  // namespace quenzar::fw
