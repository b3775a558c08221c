#include "platform/webview/modules/store_file.hpp"

#include "platform/base/strict_json.hpp"
#include "platform/webview/scoped_paths.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace quenzar::fw::modules {

namespace {

[[noreturn]] void system_failure(const std::string& step, const ScopedPath& file, int error) {
  fail("cannot " + step + " " + file.full() + ": " + std::strerror(error));
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string temporary_name(const std::string& name) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return "." + name + "." + std::to_string(random() % 1000000000ull) + ".tmp";
}

}  // namespace

std::optional<json> read_store_file(const ScopedPath& file) {
  Fd fd{open_beneath(file, O_RDONLY)};
  if (fd.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    system_failure("open", file, errno);
  }
  const std::string text = read_capped(fd.fd, kMaxStoreBytes, "the store " + file.full());
  auto parsed = base::parse_json_rejecting_duplicates(text);
  if (!parsed.value) fail("the store " + file.full() + " is not valid JSON: " + parsed.error);
  if (!parsed.value->is_object()) fail("the store " + file.full() + " does not hold a JSON object");
  return std::move(*parsed.value);
}

void write_store_file(const ScopedPath& file, const json& values) {
  if (g_mkdir_with_parents(file.folder.c_str(), 0700) != 0) system_failure("create the folder of", file, errno);
  Fd dir{::open(file.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) system_failure("open the folder of", file, errno);
  const std::string text = values.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
    temp = temporary_name(file.relative);
    fd = ::openat(dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) system_failure("create a file beside", file, errno);
  }
  if (fd < 0) system_failure("create a file beside", file, EEXIST);
  const bool written = write_all(fd, text) && ::fsync(fd) == 0;
  const int write_error = errno;
  ::close(fd);
  if (!written || ::renameat(dir.fd, temp.c_str(), dir.fd, file.relative.c_str()) != 0) {
    const int error = written ? errno : write_error;
    ::unlinkat(dir.fd, temp.c_str(), 0);
    system_failure("write", file, error);
  }
  ::fsync(dir.fd);  // the rename itself reaches the disk
}

}  // namespace quenzar::fw::modules
