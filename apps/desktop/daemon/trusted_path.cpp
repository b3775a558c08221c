// Walks a path component by component, following links, and refuses it where another user could
// have written an entry or a directory on the way.
#include "apps/desktop/daemon/trusted_path.hpp"

#include <fmt/format.h>

#include <deque>

#include <sys/stat.h>
#include <unistd.h>

namespace quenzar::daemon {

namespace fs = std::filesystem;

namespace {

// Bounds link cycles: two links that name each other end as Missing at the 41st link instead of
// looping for ever.
constexpr int kMaxLinks = 40;

bool open_to_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

PathCheck refused(fs::path at, std::string why) { return {PathCheck::Outcome::Refused, std::move(at), std::move(why)}; }

// The root is dropped, so "/usr/lib" gives "usr", "lib"; the caller must handle an absolute link
// target itself.
std::deque<std::string> parts_of(const fs::path& p) {
  std::deque<std::string> out;
  for (const auto& part : p.relative_path()) out.push_back(part.string());
  return out;
}

}  // namespace

PathCheck check_trusted_path(const fs::path& path, std::optional<uid_t> self) {
  const uid_t me = self.value_or(::geteuid());
  if (!path.is_absolute()) return refused(path, "not an absolute path");
  auto trusted_owner = [&](const struct stat& st) { return st.st_uid == 0 || st.st_uid == me; };

  fs::path current = "/";
  // Invariant of the loop: `dir` is the status of `current`, so whichever step moves one must
  // refresh the other before the next part is judged.
  struct stat dir {};
  if (::lstat("/", &dir) != 0) return {PathCheck::Outcome::Missing, path, {}};
  std::deque<std::string> rest = parts_of(path);
  int links = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      current = current.parent_path();  // "/" stays "/"
      if (::lstat(current.c_str(), &dir) != 0) return {PathCheck::Outcome::Missing, path, {}};
      continue;
    }
    // Whoever may write into `current` decides what `part` names.
    if (!trusted_owner(dir)) return refused(current, fmt::format("{} belongs to uid {}", current.string(), dir.st_uid));
    if (open_to_others(dir) && !(dir.st_mode & S_ISVTX))
      return refused(current, fmt::format("{} is writable by other users", current.string()));
    fs::path next = current / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return {PathCheck::Outcome::Missing, path, {}};
    if (!trusted_owner(st)) return refused(next, fmt::format("{} belongs to uid {}", next.string(), st.st_uid));
    // Only the owner of a link was tested above, not its mode: Linux reports links as 0777, which
    // would refuse each one.
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return {PathCheck::Outcome::Missing, path, {}};
      std::error_code ec;
      fs::path target = fs::read_symlink(next, ec);
      if (ec) return {PathCheck::Outcome::Missing, path, {}};
      auto target_parts = parts_of(target);
      // The target goes in front of what is left. For /a/link/x with link -> ../b, `rest` becomes
      // "..", "b", "x" while `current` stays /a, so the walk goes on to /b/x.
      rest.insert(rest.begin(), target_parts.begin(), target_parts.end());
      if (target.is_absolute()) {
        current = "/";
        if (::lstat("/", &dir) != 0) return {PathCheck::Outcome::Missing, path, {}};
      }
      continue;
    }
    // A trailing slash leaves an empty part in `rest`, so "/bin/sh/" is Missing when sh is a plain
    // file.
    if (!rest.empty() && !S_ISDIR(st.st_mode)) return {PathCheck::Outcome::Missing, path, {}};
    current = std::move(next);
    dir = st;
  }
  // No sticky exemption here: /tmp with mode 1777 passes as a directory on the way but is refused
  // as the final entry.
  if (open_to_others(dir)) return refused(current, fmt::format("{} is writable by other users", current.string()));
  // Needed for "/" and for paths ending in "..", where the loop has not tested the owner of the
  // directory it stopped at.
  if (!trusted_owner(dir)) return refused(current, fmt::format("{} belongs to uid {}", current.string(), dir.st_uid));
  return {PathCheck::Outcome::Trusted, current, {}};
}

}  // namespace quenzar::daemon
