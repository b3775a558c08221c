// Appends whole lines to the log file and rotates it (a time-stamped name, the oldest rotated files
// pruned beyond the count kept).
#include "platform/log/file_sink.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenzar::log {

namespace fs = std::filesystem;

namespace {

// Keeps one log file open for appending and tracks its length in the sink, so the limit is checked
// without asking the file system for each line. open_sink must come first; from then on
// append_line rotates when needed, which closes, renames, prunes and reopens. A descriptor of -1
// marks a closed sink, and lines sent to it are dropped. Nothing here takes a lock; log.cpp calls
// in while holding its own mutex.
fs::path current_path(const FileOutput& output) { return output.dir / (output.name + ".log"); }

// Demands at least one character between "name_" and ".log". The current file "name.log" lacks the
// underscore, so pruning never picks it.
bool is_rotated_name(const std::string& file, const std::string& name) {
  std::string prefix = name + "_";
  return file.size() > prefix.size() + 4 && file.starts_with(prefix) && file.ends_with(".log");
}

// Deletes the oldest rotated files so that `keep` files of the name remain, the current one included.
void prune_rotated(const FileOutput& output) {
  struct Entry {
    fs::file_time_type mtime;
    std::string name;
  };
  std::vector<Entry> rotated;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(output.dir, ec)) {
    std::string file = e.path().filename().string();
    if (!is_rotated_name(file, output.name) || !e.is_regular_file(ec)) continue;
    auto mtime = e.last_write_time(ec);
    if (ec) continue;
    rotated.push_back({mtime, file});
  }
  // The current file takes one of the kept places: a keep of 5 leaves 4 rotated files, and both 1
  // and 0 leave none.
  std::size_t allowed = output.keep > 0 ? output.keep - 1 : 0;
  if (rotated.size() <= allowed) return;
  // Newest first, with the name deciding between equal times, so everything from index `allowed`
  // on is the oldest.
  std::sort(rotated.begin(), rotated.end(),
            [](const Entry& a, const Entry& b) { return std::tie(a.mtime, a.name) > std::tie(b.mtime, b.name); });
  for (std::size_t i = allowed; i < rotated.size(); ++i) ::unlink((output.dir / rotated[i].name).c_str());
}

std::optional<std::string> open_current(FileSink& sink) {
  fs::path path = current_path(sink.output);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::string(std::strerror(errno));
  struct stat st {};
  // What an earlier run left in the file counts towards the limit.
  sink.size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  sink.fd = fd;
  return std::nullopt;
}

// Closing first sets the descriptor to -1, so a failed reopen is visible to the callers although
// its error text is discarded here. Pruning follows the rename so that the new rotated file is
// counted.
void rotate(FileSink& sink, std::time_t now) {
  close_sink(sink);
  fs::path from = current_path(sink.output);
  // Several rotations within one second get a counter so no rotated file is overwritten.
  std::string base = rotated_name(sink.output.name, now);
  fs::path to = sink.output.dir / base;
  for (int n = 1; fs::exists(to); ++n)
    to = sink.output.dir / (base.substr(0, base.size() - 4) + "_" + std::to_string(n) + ".log");
  ::rename(from.c_str(), to.c_str());
  prune_rotated(sink.output);
  open_current(sink);
}

}  // namespace

std::string rotated_name(std::string_view name, std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
  return std::string(name) + "_" + stamp + ".log";
}

std::optional<std::string> open_sink(FileSink& sink, FileOutput output) {
  close_sink(sink);
  sink.output = std::move(output);
  std::error_code ec;
  fs::create_directories(sink.output.dir, ec);
  if (ec) return ec.message();
  if (auto err = open_current(sink)) return err;
  if (sink.size >= sink.output.max_bytes) rotate(sink, std::time(nullptr));
  // rotate returns nothing, so the descriptor tells whether reopening worked.
  return sink.fd >= 0 ? std::nullopt : std::optional<std::string>("cannot reopen the log file after rotation");
}

// FileSink has no destructor: the descriptor stays open until this call, which lets log.cpp hand
// it over by copying the struct.
void close_sink(FileSink& sink) {
  if (sink.fd >= 0) ::close(sink.fd);
  sink.fd = -1;
  sink.size = 0;
}

void append_line(FileSink& sink, std::string_view line, std::time_t now) {
  // The added 1 is the line feed: with a limit of 100 and 90 bytes stored, a 9-byte line fits
  // exactly and a 10-byte line rotates. An empty file is never rotated, so a line longer than the
  // limit is still written whole.
  if (sink.fd >= 0 && sink.size > 0 && sink.size + line.size() + 1 > sink.output.max_bytes) rotate(sink, now);
  if (sink.fd < 0) return;
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  const char* p = buf.data();
  std::size_t left = buf.size();
  // A write may accept only part of the buffer, so the loop continues from there and counts only
  // the bytes actually written.
  while (left > 0) {
    ssize_t n = ::write(sink.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a full disk loses the line, never the program
    p += n;
    left -= static_cast<std::size_t>(n);
    sink.size += static_cast<std::uint64_t>(n);
  }
}

}  // namespace quenzar::log
