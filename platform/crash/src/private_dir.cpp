#include "platform/crash/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quenzar::crash {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace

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

std::optional<std::filesystem::path> crash_dump_dir() {
  std::optional<std::filesystem::path> base = absolute_env("XDG_CACHE_HOME");
  if (!base)
    if (auto home = absolute_env("HOME")) base = *home / ".cache";
  if (!base) base = absolute_env("XDG_RUNTIME_DIR");
  if (!base) return std::nullopt;
  return *base / "quenzar-hud" / "Crashes";
}

}  // namespace quenzar::crash
