#include "platform/base/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
