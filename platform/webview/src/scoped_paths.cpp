// Scope checks of URLs and paths, base-directory variables, and files resolved and opened beneath
// their folder (openat2 with RESOLVE_BENEATH, or where that call is refused a walk that follows no
// link).
#include "platform/webview/scoped_paths.hpp"

#include "platform/webview/app.hpp"
#include "platform/base/unique_fd.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace quenzar::fw {

namespace {

using base::Fd;

PathCheck refused(std::string reason) { return PathCheck{std::nullopt, std::move(reason)}; }

// Why a requested path is refused before anything is looked up, or empty.
std::string_view malformed(std::string_view path) {
  if (path.empty()) return "the path is empty";
  // The system calls take C strings and would stop at a NUL, so the path opened would be shorter
  // than the one checked.
  if (path.find('\0') != std::string_view::npos) return "the path holds a NUL byte";
  for (std::string_view name : path_names(path))
    if (name == "." || name == "..") return "the path holds a \".\" or \"..\" name";
  return {};
}

// Nothing when the path cannot be resolved; errno says why.
std::optional<std::string> real_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result, which must be freed here. It follows every
  // link and fails if a part of the path does not exist.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

std::optional<std::string> real_directory(const std::string& path) {
  auto real = real_path(path);
  struct stat st {};
  if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return real;
}

std::string working_directory() {
  char buffer[PATH_MAX];
  return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string("/");
}

// The value of <key>="..." on one line, unescaped, or nothing.
std::optional<std::string> user_dir_line(std::string_view line, std::string_view key, std::string_view home) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  // The "=" must follow the key directly, so a longer name that merely begins with the key does
  // not match.
  if (!line.starts_with(key) || line.substr(key.size(), 1) != "=") return std::nullopt;
  line.remove_prefix(key.size() + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (line.size() < 2 || line.front() != '"' || line.back() != '"') return std::nullopt;
  line = line.substr(1, line.size() - 2);
  std::string value;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A backslash makes the next character literal; one at the very end has nothing to escape and
    // is kept.
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value += line[i];
  }
  // Only "$HOME", "$HOME/..." and absolute paths are valid values.
  if (value == "$HOME" || value.starts_with("$HOME/")) return std::string(home) + value.substr(5);
  if (value.starts_with('/')) return value;
  return std::nullopt;
}

// A path value "$VAR/rest": the variable and the glob that follows it (empty for "$VAR").
struct PathValue {
  // Both members are views into the scope value and are valid as long as that string is.
  std::string_view variable;
  std::string_view rest;
};

std::optional<PathValue> split_path_value(std::string_view value) {
  if (!value.starts_with('$')) return std::nullopt;
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return PathValue{value, {}};
  return PathValue{value.substr(0, slash), value.substr(slash + 1)};
}

// The strings of one kind ("url" or "path") among scope values.
template <class F>
void for_each_value(const std::vector<nlohmann::json>& values, const char* kind, F f) {
  for (const auto& v : values) {
    // Entries of another shape are skipped without an error, so one scope list can hold both url
    // and path values.
    if (!v.is_object()) continue;
    const auto it = v.find(kind);
    if (it != v.end() && it->is_string()) f(it->get_ref<const std::string&>());
  }
}

template <class F>
void for_each_scope(const ScopeValues& scopes, F f) {
  for (const CommandScope* s : scopes.command) f(*s);
  if (scopes.global) f(*scopes.global);
}

// The requested path checked against one path value: where it lies when the value matches.
std::optional<ScopedPath> path_value_match(std::string_view value, std::string_view path, const BaseDirs& dirs,
                                           const std::string& cwd) {
  const auto parts = split_path_value(value);
  if (!parts) return std::nullopt;
  const auto base = dirs.lookup(parts->variable);
  if (!base) return std::nullopt;
  // Matching is done on the resolved location, not on the text asked for: a link inside the folder
  // that leads out of it does not match, whatever its name.
  PathCheck check = resolve_beneath(*base, path, cwd);
  if (!check.path) return std::nullopt;
  const std::string& relative = check.path->relative;
  // "$VAR" names the folder itself; "$VAR/<glob>" only what lies below it.
  if (parts->rest.empty()) return relative.empty() ? check.path : std::nullopt;
  if (relative.empty()) return std::nullopt;
  const auto glob = GlobPattern::compile(std::string(parts->rest), GlobSyntax::Path);
  return glob && glob->matches(relative) ? check.path : std::nullopt;
}

// With O_PATH and O_NOFOLLOW a link as the last name is opened itself instead of refused: `fd`, or
// -1 with ELOOP when it is a link.
int not_a_link(int fd) {
  if (fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode)) return fd;
  // errno has meaning here only if fstat failed, and it is saved because close may overwrite it.
  const int error = S_ISLNK(st.st_mode) ? ELOOP : errno;
  ::close(fd);
  errno = error;
  return -1;
}

}  // namespace

std::optional<std::string> BaseDirs::lookup(std::string_view variable) const {
  if (variable == "$DOWNLOAD") return download;
  if (variable == "$APPLOG") return app_log;
  // An unknown variable has no folder, so scope values that use it match nothing.
  return std::nullopt;
}

// Empty names are dropped: "/a//b/" gives "a" and "b". The results are views into `path`, which
// must outlive them.
std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto at = std::min(path.find('/', start), path.size());
    if (at > start) out.push_back(path.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  // An empty result means the home is unknown; user_dir_setting then finds no setting.
  return {};
}

std::string config_home_directory(std::string_view home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored in favour of the default below the home folder.
  return xdg && *xdg == '/' ? std::string(xdg) : std::string(home) + "/.config";
}

std::optional<std::string> user_dir_setting(std::string_view key, std::string_view home, std::string_view config_home) {
  if (home.empty()) return std::nullopt;
  const std::string variable = "XDG_" + std::string(key) + "_DIR";
  std::ifstream file(std::string(config_home) + "/user-dirs.dirs");
  std::optional<std::string> value;
  std::string line;
  // At most 1000 lines are read, which bounds the work on an oversized file; settings beyond them
  // do not count.
  for (int n = 0; n < 1000 && std::getline(file, line); ++n) {
    if (auto v = user_dir_line(line, variable, home)) value = std::move(v);  // the last one counts
  }
  return value;
}

std::optional<std::string> download_dir(std::string_view home, std::string_view config_home) {
  const auto value = user_dir_setting("DOWNLOAD", home, config_home);
  if (!value) return std::nullopt;
  auto dir = real_directory(*value);
  if (!dir) return std::nullopt;
  // A folder that holds the home folder ("$HOME/..", "/home", a link to either) would open every
  // file of the user to a scope meant for downloads.
  const auto real_home = real_path(std::string(home));
  // With home "/home/u", "/home" is refused because the home begins with "/home/", while
  // "/home/u/Downloads" passes. The root needs its own test, since "/" plus "/" is a prefix of no
  // resolved path. A home that cannot be resolved also refuses, as the comparison is then
  // impossible.
  if (*dir == "/" || !real_home || *real_home == *dir || real_home->starts_with(*dir + "/")) return std::nullopt;
  return dir;
}

BaseDirs current_base_dirs(const Paths& paths) {
  const std::string home = home_directory();
  // Settings are read afresh on each call, so a changed download folder takes effect without a
  // restart.
  return BaseDirs{download_dir(home, config_home_directory(home)), paths.app_log_dir};
}

std::string ScopedPath::full() const {
  if (relative.empty()) return folder;
  // The root already ends in a slash; adding another would give "//name".
  return folder == "/" ? "/" + relative : folder + "/" + relative;
}

// Resolves folder and path to their real locations and compares those, so links are judged by
// where they lead. With folder "/d", "sub/a.txt" relative to "/d" gives the relative part
// "sub/a.txt", if no link is involved. An empty `relative_to` stands for the working directory.
PathCheck resolve_beneath(std::string_view folder, std::string_view path, std::string_view relative_to) {
  if (const auto why = malformed(path); !why.empty()) return refused(std::string(why));
  if (folder.empty() || folder.find('\0') != std::string_view::npos) return refused("the folder is not valid");
  const auto real_folder = real_directory(std::string(folder));
  if (!real_folder) return refused("the folder does not exist");

  std::string absolute(path);
  if (!path.starts_with('/')) {
    const std::string base = relative_to.empty() ? working_directory() : std::string(relative_to);
    absolute = base + "/" + absolute;
  }
  std::optional<std::string> real = real_path(absolute);
  if (!real) {
    // Copied at once, since the calls that follow may change errno.
    const int error = errno;
    // A file about to be created: its parent must exist; the name itself is checked at open.
    const auto names = path_names(absolute);
    if (error != ENOENT || names.empty()) return refused("the path cannot be resolved");
    // Everything up to the last slash must be an existing folder: "/d/new.txt" needs "/d". A
    // missing "/d/new/" is refused, because there the missing name is itself the folder part.
    const auto parent = real_directory(absolute.substr(0, absolute.rfind('/') + 1));
    if (!parent) return refused("the path's folder does not exist");
    real = (*parent == "/" ? std::string() : *parent) + "/" + std::string(names.back());
  }

  // The folder itself is a valid result, with an empty relative part.
  if (*real == *real_folder) return PathCheck{ScopedPath{*real_folder, {}}, {}};
  // The slash in the prefix keeps "/a/bc" from counting as beneath "/a/b".
  const std::string prefix = *real_folder == "/" ? "/" : *real_folder + "/";
  if (!real->starts_with(prefix)) return refused("the path lies outside its folder");
  return PathCheck{ScopedPath{*real_folder, real->substr(prefix.size())}, {}};
}

// Returns a descriptor the caller must close, or -1 with errno set.
int open_beneath(const ScopedPath& path, int flags, mode_t mode) {
  Fd folder(::open(path.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return -1;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // The kernel takes a mode only with a flag that creates a file.
  how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  // The file tree may have changed since the path was resolved, so the kernel enforces the limits
  // again during the lookup itself: any link on the way, or a step out of the folder, fails the
  // open.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // An empty name would fail with ENOENT; "." opens the folder itself.
  const char* name = path.relative.empty() ? "." : path.relative.c_str();
  const long fd = ::syscall(SYS_openat2, folder.fd, name, &how, sizeof how);
  if (fd >= 0) return not_a_link(static_cast<int>(fd));
  // Kernels before 5.6, or a sandbox that filters the call.
  if (errno == ENOSYS || errno == EPERM) return open_beneath_walking(path, flags, mode);
  return -1;
}

// Stands in for openat2 by opening one folder at a time, each relative to the one before and
// without following links.
int open_beneath_walking(const ScopedPath& path, int flags, mode_t mode) {
  // No kernel rule holds the walk beneath its folder, so a ".." name must be refused before it
  // starts.
  if (!path.relative.empty() && !malformed(path.relative).empty()) {
    errno = EINVAL;
    return -1;
  }
  Fd dir(::open(path.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return -1;
  const auto names = path_names(path.relative);
  if (names.empty()) return ::openat(dir.fd, ".", flags | O_CLOEXEC, mode);
  // Stops before the last name, which is opened below with the caller's flags.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    Fd next(::openat(dir.fd, std::string(names[i]).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return -1;
    // `dir` moves one level down, and `next` takes the folder just left and goes out of scope with
    // it.
    std::swap(dir.fd, next.fd);
  }
  // O_NOFOLLOW makes a link as the last name fail, except with O_PATH, where the link itself is
  // opened and not_a_link turns it away.
  return not_a_link(::openat(dir.fd, std::string(names.back()).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

bool url_in_scope(const ScopeValues& scopes, std::string_view url) {
  const auto matches = [&](const std::string& value) {
    const auto glob = GlobPattern::compile(value, GlobSyntax::Text);
    // A pattern that does not compile matches nothing.
    return glob && glob->matches(url);
  };
  // Collected over the command's scopes and the global one before deciding, so a deny in either
  // overrides an allow in the other. Without a matching allow the answer is no.
  bool allowed = false, denied = false;
  for_each_scope(scopes, [&](const CommandScope& s) {
    for_each_value(s.allow, "url", [&](const std::string& v) { allowed = allowed || matches(v); });
    for_each_value(s.deny, "url", [&](const std::string& v) { denied = denied || matches(v); });
  });
  return allowed && !denied;
}

PathCheck path_in_scope(const ScopeValues& scopes, std::string_view path, const BaseDirs& dirs) {
  if (const auto why = malformed(path); !why.empty()) return refused(std::string(why));
  const std::string cwd = working_directory();
  std::optional<ScopedPath> allowed;
  bool denied = false;
  for_each_scope(scopes, [&](const CommandScope& s) {
    for_each_value(s.allow, "path", [&](const std::string& v) {
      // The first allow value that matches fixes the folder the file will be opened beneath; later
      // ones are not tried.
      if (!allowed) allowed = path_value_match(v, path, dirs, cwd);
    });
    for_each_value(s.deny, "path",
                   [&](const std::string& v) { denied = denied || path_value_match(v, path, dirs, cwd).has_value(); });
  });
  // Tested before the deny result, so a path that no value allows is reported as outside the scope
  // even if a deny also matches.
  if (!allowed) return refused("the path is outside the command's scope");
  if (denied) return refused("the path is excluded from the command's scope");
  return PathCheck{std::move(allowed), {}};
}

std::string store_directory(std::string_view app_data_dir) { return std::string(app_data_dir) + "/" + kStoresFolder; }

PathCheck store_file(std::string_view name, std::string_view app_data_dir) {
  if (const auto why = malformed(name); !why.empty()) return refused(std::string(why));
  if (name.find('/') != std::string_view::npos) return refused("a store name is one plain file name");
  // Built from the text without looking at the disk, so neither the file nor the stores folder has
  // to exist yet.
  return PathCheck{ScopedPath{store_directory(app_data_dir), std::string(name)}, {}};
}

PathCheck resource_file(std::string_view path, std::string_view resource_dir) {
  // Relative paths start from the resource folder, not the working directory; an absolute path is
  // accepted if it resolves to a place inside that folder.
  return resolve_beneath(resource_dir, path, resource_dir);
}

}  // namespace quenzar::fw
