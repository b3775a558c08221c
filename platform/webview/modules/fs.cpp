// The file-system module: the granted read commands, each only on what the command's scope
// allows (refused: "forbidden path: <path>"). The checked location is opened beneath its folder
// without following links, so nothing swapped in after the check is reached, and without waiting:
// only regular files are read (a FIFO, a socket or a device is refused). Disk work runs on the
// blocking pool.
//   exists {path} -> bool          mkdir {path, options?: {recursive?, mode?}} -> null
//   read_dir {path} -> [{name, isDirectory, isFile, isSymlink}]
//   read_file {path} -> bytes (a Uint8Array)    read_text_file {path} -> text (UTF-8 only)
//   read_text_file_lines {path} -> rid; read_text_file_lines_next {rid} -> the next line, or
//                                   null at the end
// Every path may be given relative to a base folder: options.baseDir ("Download", "AppLog", ...),
// with no "." or ".." in it. The framework checks each path against the scope before the handler
// runs (module_commands.hpp); the handler sees only the confined path.
#include "platform/webview/modules/resources.hpp"

#include "platform/base/text.hpp"
#include "platform/webview/scoped_paths.hpp"
#include "platform/base/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace quenzar::fw::modules {

namespace {

constexpr std::size_t kMaxReadBytes = 8u * 1024 * 1024;
constexpr std::size_t kMaxLineBytes = 1024u * 1024;

using base::Fd;

using Checked = ConfinedFile;

// The path the framework confined to the call's scope (a refused one never reaches a handler).
Checked checked(const ModuleInvoke& call) { return file_arg(call, Args(call), "path"); }

[[noreturn]] void system_failure(const char* step, const Checked& c, int error) {
  fail(std::string("cannot ") + step + " " + c.requested + ": " + std::strerror(error));
}

Fd open_checked(const Checked& c, int flags, const char* step) {
  Fd fd(open_beneath(c.path, flags));
  if (fd.fd < 0) system_failure(step, c, errno);
  return fd;
}

// A regular file opened without waiting (open_regular_file). `size` gets its size.
Fd open_file(const Checked& c, std::size_t* size = nullptr) {
  Fd fd = open_regular_file([&](int flags) { return open_beneath(c.path, flags); }, c.requested, size);
  if (fd.fd < 0) system_failure("open", c, errno);
  return fd;
}

// The file's bytes, for an answer at least as large: one the page would not be given room for is
// refused before the file is read.
std::string read_all(const Checked& c, const Reply& reply) {
  std::size_t size = 0;
  Fd fd = open_file(c, &size);
  if (auto refusal = reply.refusal_for(std::min(size, kMaxReadBytes + 1))) fail(std::move(*refusal));
  return read_capped(fd.fd, kMaxReadBytes, c.requested, size);
}

void exists(App& app, ModuleInvoke call, Reply reply) {
  answer_from_pool(app, reply, [c = checked(call)] {
    const int fd = open_beneath(c.path, O_PATH);
    if (fd >= 0)
      ::close(fd);
    else if (errno != ENOENT)
      system_failure("look up", c, errno);
    return json(fd >= 0);
  });
}

void mkdir(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  bool recursive = false;
  mode_t mode = 0755;
  if (auto options = args.optional_object("options")) {
    recursive = options->optional_flag("recursive").value_or(false);
    mode = static_cast<mode_t>(options->optional_integer("mode", 0, 07777).value_or(0755));
  }
  Checked c = checked(call);
  if (c.path.relative.empty()) {
    if (recursive) return reply.resolve(nullptr);  // the folder of the scope itself exists
    fail("cannot create " + c.requested + ": " + std::strerror(EEXIST));
  }
  answer_from_pool(app, reply, [c = std::move(c), recursive, mode] {
    const auto slash = c.path.relative.rfind('/');
    const ScopedPath parent{c.path.folder, slash == std::string::npos ? "" : c.path.relative.substr(0, slash)};
    const std::string name = c.path.relative.substr(slash == std::string::npos ? 0 : slash + 1);
    Fd dir(open_beneath(parent, O_PATH | O_DIRECTORY));
    if (dir.fd < 0) system_failure("create", c, errno);
    if (::mkdirat(dir.fd, name.c_str(), mode) != 0 && !(recursive && errno == EEXIST))
      system_failure("create", c, errno);
    return json(nullptr);
  });
}

json entry_json(int dir, const dirent* e) {
  bool is_dir = e->d_type == DT_DIR, is_file = e->d_type == DT_REG, is_link = e->d_type == DT_LNK;
  if (e->d_type == DT_UNKNOWN) {
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      is_dir = S_ISDIR(st.st_mode), is_file = S_ISREG(st.st_mode), is_link = S_ISLNK(st.st_mode);
    }
  }
  return json{
      {"name", base::to_utf8_lossy(e->d_name)}, {"isDirectory", is_dir}, {"isFile", is_file}, {"isSymlink", is_link}};
}

void read_dir(App& app, ModuleInvoke call, Reply reply) {
  answer_from_pool(app, reply, [c = checked(call)] {
    Fd fd = open_checked(c, O_RDONLY | O_DIRECTORY | O_NONBLOCK, "read");
    DIR* dir = ::fdopendir(fd.fd);
    if (!dir) system_failure("read", c, errno);
    fd.fd = -1;  // the stream owns it now
    json out = json::array();
    while (const dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      out.push_back(entry_json(::dirfd(dir), e));
    }
    ::closedir(dir);
    return out;
  });
}

// The bytes go to the page as they are (a Uint8Array): as a JSON list of numbers, 8 MiB would be
// 25 MB of text to write out and for the pages' shared web process to parse.
void read_file(App& app, ModuleInvoke call, Reply reply) {
  answer_bytes_from_pool(app, reply, [c = checked(call), reply] { return read_all(c, reply); });
}

void read_text_file(App& app, ModuleInvoke call, Reply reply) {
  answer_from_pool(app, reply, [c = checked(call), reply] {
    std::string text = read_all(c, reply);
    if (!base::is_valid_utf8(text)) fail(c.requested + " is not UTF-8 text");
    return json(std::move(text));
  });
}

struct LineReader {
  std::mutex mutex;
  Checked file;
  Fd fd{-1};
  std::string buffer;
  bool at_end = false;
};

void read_text_file_lines(App& app, ModuleInvoke call, Reply reply) {
  answer_from_pool(app, reply, [&app, c = checked(call), label = call.window_label, page = call.page] {
    auto reader = std::make_shared<LineReader>();
    reader->fd = open_file(c);
    reader->file = c;
    return json(resources(app).add(label, page, std::move(reader)));
  });
}

void read_text_file_lines_next(App& app, ModuleInvoke call, Reply reply) {
  auto reader = resource_arg<LineReader>(app, call, Args(call), "line reader");
  answer_from_pool(app, reply, [reader] {
    std::lock_guard lock(reader->mutex);
    char chunk[8192];
    for (;;) {
      if (const auto nl = reader->buffer.find('\n'); nl != std::string::npos || reader->at_end) {
        if (nl == std::string::npos && reader->buffer.empty()) return json(nullptr);
        std::string line = reader->buffer.substr(0, nl);
        reader->buffer.erase(0, nl == std::string::npos ? std::string::npos : nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!base::is_valid_utf8(line)) fail(reader->file.requested + " is not UTF-8 text");
        return json(std::move(line));
      }
      if (reader->buffer.size() > kMaxLineBytes) fail(reader->file.requested + " has a line longer than 1 MiB");
      const ssize_t n = ::read(reader->fd.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) system_failure("read", reader->file, errno);
      if (n == 0)
        reader->at_end = true;
      else
        reader->buffer.append(chunk, static_cast<std::size_t>(n));
    }
  });
}

constexpr Command kCommands[] = {
    {"exists", exists},
    {"mkdir", mkdir},
    {"read_dir", read_dir},
    {"read_file", read_file},
    {"read_text_file", read_text_file},
    {"read_text_file_lines", read_text_file_lines},
    {"read_text_file_lines_next", read_text_file_lines_next},
};

}  // namespace

extern const Module kFsModule{"fs", kCommands};

}  // namespace quenzar::fw::modules
