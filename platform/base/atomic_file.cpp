// Writes a file through a temporary file in the same folder: write, fsync, rename, with the
// temporary file removed on every failure.
#include "platform/base/atomic_file.hpp"
#include "platform/base/gcc_false_warnings.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenzar::base {

namespace fs = std::filesystem;

namespace {

// The error number is a parameter because cleanup calls made before the message is built may
// overwrite errno.
Error os_error(std::string_view step, int err) { return Error(std::string(step) + ": " + std::strerror(err)); }

// A write may accept only part of the bytes: if 4 of 10 are taken, the loop goes on with the
// remaining 6. On false, errno is left for the caller to read.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Status write_file_atomically(const fs::path& target, std::string_view content, AtomicWrite how) {
  fs::path final_path = target;
  if (how.follow_link) {
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
      auto resolved = fs::canonical(target, ec);
      // A link whose target does not exist fails here, since canonical needs the whole path to
      // exist.
      if (ec) return Error("resolve link " + target.string() + ": " + ec.message());
      final_path = resolved;
    }
  }
  // A bare name such as "a.txt" has no parent path, so "." stands in. The temporary file must
  // share the target's folder because rename cannot cross file systems.
  const fs::path dir = final_path.has_parent_path() ? final_path.parent_path() : fs::path(".");
  if (how.create_parents) {
    // Each missing level is made private from its first moment (no window at the umask's mode).
    fs::path made;
    // The path grows one level at a time: "/a/b" tries "/", "/a", then "/a/b". Levels that exist
    // give EEXIST and keep their mode.
    for (const auto& part : dir) {
      made /= part;
      if (::mkdir(made.c_str(), 0700) == 0) {
        ::chmod(made.c_str(), 0700);
      } else if (errno != EEXIST) {
        return os_error("create " + made.string(), errno);
      }
    }
  }
  QUENZAR_GCC_FALSE_RESTRICT_BEGIN
  std::string tmpl = (dir / ("." + final_path.filename().string() + ".XXXXXX")).string();
  QUENZAR_GCC_FALSE_WARNING_END
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return os_error("create temporary file in " + dir.string(), errno);
  // `err` is passed by value, so errno is read before close and unlink can change it.
  auto fail = [&](std::string_view step, int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return os_error(step, err);
  };
  if (::fchmod(fd, how.mode) != 0) return fail("set permissions", errno);
  // EIO stands in when a write made no progress without setting errno, as strerror(0) would read
  // like success.
  if (!write_all(fd, content)) return fail("write " + tmpl, errno ? errno : EIO);
  // Must precede the rename, or a crash could leave the target's name on a file whose content
  // never reached the disk.
  if (::fsync(fd) != 0) return fail("flush " + tmpl, errno);
  // `fail` is not used from here on, because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return os_error("close " + tmpl, err);
  }
  if (::rename(tmpl.c_str(), final_path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return os_error("rename to " + final_path.string(), err);
  }
  return Ok{};
}

}  // namespace quenzar::base
