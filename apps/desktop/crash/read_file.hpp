#pragma once
// Reads an open file to its end and closes it: nothing on a read error, or when it holds more
// than `limit` bytes. Used for the heartbeat file. Threading: any thread; it
// blocks on the disk.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>

namespace quenzar::crash_reports {

inline std::optional<std::string> read_and_close(int fd, std::size_t limit) {
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || data.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return std::nullopt;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace quenzar::crash_reports
