// Creates directories with mode 0700, checks that no other user can change the way to one (owners,
// groups, write bits), and opens one refusing or following a final link as asked.
#include "platform/base/private_dir.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quenzar::base {

Status create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir.lexically_normal()) {
    partial /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return Error("cannot create " + partial.string() + ": " + std::strerror(errno));
  }
  return Ok{};
}

namespace {

// Whether a directory of group `gid` that the group may write to is still ours alone: the group is
// our own and names no one else.
bool group_is_ours_alone(gid_t gid) {
  if (gid != ::getegid()) return false;
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return true;  // no members known
  std::string me;
  passwd user{};
  passwd* self = nullptr;
  std::vector<char> user_buffer(16384);
  if (::getpwuid_r(::geteuid(), &user, user_buffer.data(), user_buffer.size(), &self) == 0 && self) me = self->pw_name;
  for (char** member = found->gr_mem; member && *member; ++member)
    if (me != *member) return false;
  return true;
}

// Why others could change what is found in `dir` (its status `st`), or nothing.
std::optional<std::string> others_may_change(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if (st.st_mode & S_ISVTX) return std::nullopt;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (st.st_mode & S_IWOTH) return std::string("every user may write to (mode ") + mode + ", no sticky bit)";
  if ((st.st_mode & S_IWGRP) && !group_is_ours_alone(st.st_gid))
    return "group " + std::to_string(st.st_gid) + " may write to (mode " + mode + ", no sticky bit)";
  return std::nullopt;
}

}  // namespace

Status check_way_held(const std::filesystem::path& dir) {
  std::filesystem::path absolute = dir;
  if (absolute.is_relative()) {
    std::error_code ec;
    absolute = std::filesystem::current_path(ec) / dir;
    if (ec) return Error("cannot tell where " + dir.string() + " is: " + ec.message());
  }
  // The names still to look up, first at the back; `at` is where they are looked up, a directory
  // already judged.
  std::vector<std::string> names;
  for (const auto& part : absolute.relative_path()) names.insert(names.begin(), part.string());
  std::string at = "/";
  const auto judge = [&](const std::string& where) -> Status {
    struct stat st {};
    if (::stat(where.c_str(), &st) != 0) return Error("cannot look at " + where + ": " + std::strerror(errno));
    if (auto why = others_may_change(st))
      return Error("the way to " + dir.string() + " passes through " + where + ", which " + *why);
    return Ok{};
  };
  QZ_CHECK(judge(at));
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.back());
    names.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {  // `at` has no links in it: its parent is the lexical one
      at = std::filesystem::path(at).parent_path().string();
      continue;
    }
    const std::string next = (at == "/" ? "" : at) + "/" + name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno == ENOENT) return Ok{};  // the rest is made by this user, inside a folder judged above
      return Error("cannot look up " + next + ": " + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return Error("the way to " + dir.string() + " holds too many links");
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(next, ec);
      if (ec) return Error("cannot read the link " + next + ": " + ec.message());
      if (target.is_absolute()) at = "/";
      std::vector<std::string> more;
      for (const auto& part : target.relative_path()) more.push_back(part.string());
      for (auto it = more.rbegin(); it != more.rend(); ++it) names.push_back(*it);
      continue;
    }
    // The folder itself, or a file on the way (which opening it refuses): nothing below to judge.
    if (names.empty() || !S_ISDIR(st.st_mode)) return Ok{};
    QZ_CHECK(judge(next));
    at = next;
  }
  return Ok{};
}

Result<int> open_private_dir(const std::filesystem::path& dir, DirLink links) {
  if (auto made = create_private_dirs(dir); !made) return made.error();
  // What the messages call the directory: a followed link is named with its target.
  std::string name = dir.string();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int error = errno;
  struct stat link {};
  // With O_DIRECTORY a link is ENOTDIR rather than ELOOP.
  if (fd < 0 && (error == ELOOP || error == ENOTDIR) && links == DirLink::FollowOwn &&
      ::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code ec;
    name = dir.string() + " (a link to " + std::filesystem::read_symlink(dir, ec).string() + ")";
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOTDIR) return Error(name + " is not a directory");
    if (fd < 0) return Error("cannot open " + name + ": " + std::strerror(errno));
  }
  if (fd < 0) {
    if (error == ELOOP || error == ENOTDIR) return Error(name + " is not a directory of its own (a link or a file)");
    return Error("cannot open " + name + ": " + std::strerror(error));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Error(name + " is not a directory");
  }
  if (st.st_uid != geteuid()) {
    ::close(fd);
    return Error(name + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
    Error err("cannot make " + name + " private: " + std::strerror(errno));
    ::close(fd);
    return err;
  }
  return fd;
}

}  // namespace quenzar::base
