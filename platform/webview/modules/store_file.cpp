// Reading and replacing a store's file through the data folder's descriptor: regular files only,
// strict JSON within the size and depth bounds, written to a new file then renamed.
#include "platform/webview/modules/store_file.hpp"

#include "platform/base/strict_json.hpp"
#include "platform/webview/scoped_paths.hpp"
#include "platform/base/unique_fd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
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

using base::Fd;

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

// The stores folder beneath the data folder, opened without following a link; made (0700) first
// when `create`. -1 with errno when it cannot be opened (ENOENT: there is none yet).
Fd open_stores_folder(int data, const ScopedPath& file, bool create) {
  if (data < 0) fail("cannot reach " + file.full() + ": the program has no data folder");
  if (create && ::mkdirat(data, kStoresFolder, 0700) != 0 && errno != EEXIST)
    system_failure("create the folder of", file, errno);
  Fd dir{::openat(data, kStoresFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  // With O_DIRECTORY a link may be ENOTDIR rather than ELOOP.
  if (dir.fd < 0 && (errno == ELOOP || errno == ENOTDIR))
    fail("cannot use " + file.folder + ": it is not a folder of its own (a link or a file)");
  return dir;
}

// Why a store's text is more deeply nested than every reader of it can take, or nothing: one nested
// deeper than a call's body may be would exhaust a thread's stack wherever its value is copied or
// written out.
std::optional<std::string> too_deep(const std::string& text) {
  if (base::json_text_nesting(text) <= base::kMaxJsonNesting) return std::nullopt;
  return fmt::format("it nests deeper than {} levels", base::kMaxJsonNesting);
}

// Whether the plain file `name` of `dir` holds what a store holds: one JSON object. The program
// keeps files of its own beside the stores folder that are no dot names (a marker holding a path).
bool holds_a_store(int dir, const std::string& name) {
  try {
    std::size_t size = 0;
    const Fd fd = open_regular_file(
        [&](int flags) { return ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC); }, name, &size);
    if (fd.fd < 0) return false;
    const std::string text = read_capped(fd.fd, kMaxStoreBytes, name, size);
    if (too_deep(text)) return false;
    const auto parsed = base::parse_json_rejecting_duplicates(text);
    return parsed.value && parsed.value->is_object();
  } catch (const Failure&) {
    return false;
  }
}

// Stores used to sit directly in the data folder, above the stores folder. One left there by an
// earlier version moves in the first time its name is asked for, so what the interface remembered
// is kept; dot names are the program's own files there and never move, nor does anything that is
// not a plain file holding a store. True when a file moved.
bool adopt_earlier_store(int data, const ScopedPath& file) {
  const std::string& name = file.relative;
  if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos) return false;
  struct stat st {};
  if (::fstatat(data, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!holds_a_store(data, name)) return false;
  Fd folder = open_stores_folder(data, file, true);
  if (folder.fd < 0) return false;
  // Never over a store written since: the newer one wins and the old file stays where it was.
  return ::renameat2(data, name.c_str(), folder.fd, name.c_str(), RENAME_NOREPLACE) == 0;
}

// The store's file opened for reading (a regular file only), or -1 with errno.
Fd open_store(int data, const ScopedPath& file, std::size_t* size) {
  Fd dir = open_stores_folder(data, file, false);
  if (dir.fd < 0) return dir;
  return open_regular_file(
      [&](int flags) { return ::openat(dir.fd, file.relative.c_str(), flags | O_NOFOLLOW | O_CLOEXEC); },
      "the store " + file.full(), size);
}

}  // namespace

std::optional<json> read_store_file(int data, const ScopedPath& file) {
  std::size_t size = 0;
  Fd fd = open_store(data, file, &size);
  if (fd.fd < 0 && errno == ENOENT && adopt_earlier_store(data, file)) fd = open_store(data, file, &size);
  if (fd.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    system_failure("open", file, errno);
  }
  const std::string text = read_capped(fd.fd, kMaxStoreBytes, "the store " + file.full(), size);
  if (auto deep = too_deep(text))
    fail("the store " + file.full() + " cannot be read: " + *deep + "; the file is left as it is");
  auto parsed = base::parse_json_rejecting_duplicates(text);
  if (!parsed.value) fail("the store " + file.full() + " is not valid JSON: " + parsed.error);
  if (!parsed.value->is_object()) fail("the store " + file.full() + " does not hold a JSON object");
  return std::move(*parsed.value);
}

std::string store_text(const json& values) { return values.dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }

std::string too_large_to_read_back(std::size_t size) {
  return fmt::format("the store would take {:.1f} MiB, more than the {} MiB it could be read back with",
                     static_cast<double>(size) / (1 << 20), kMaxStoreBytes >> 20);
}

void write_store_file(int data, const ScopedPath& file, const json& values) {
  const std::string text = store_text(values);
  if (text.size() > kMaxStoreBytes)
    fail("cannot save " + file.full() + ": " + too_large_to_read_back(text.size()) + "; the file keeps what it held");
  Fd dir = open_stores_folder(data, file, true);
  if (dir.fd < 0) system_failure("open the folder of", file, errno);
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
