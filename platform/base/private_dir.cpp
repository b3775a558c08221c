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

Result<int> open_private_dir(const std::filesystem::path& dir) {
  if (auto made = create_private_dirs(dir); !made) return made.error();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      return Error(dir.string() + " is not a directory of its own (a link or a file)");
    return Error("cannot open " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Error(dir.string() + " is not a directory");
  }
  if (st.st_uid != geteuid()) {
    ::close(fd);
    return Error(dir.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
    Error err("cannot make " + dir.string() + " private: " + std::strerror(errno));
    ::close(fd);
    return err;
  }
  return fd;
}

}  // namespace quenzar::base
