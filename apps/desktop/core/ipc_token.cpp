// Reads the daemon's IPC token file: the whole file, which must be UTF-8 text, trimmed.
#include "apps/desktop/core/ipc_token.hpp"

#include "apps/desktop/core/data_dir.hpp"
#include "platform/base/text.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace quenzar::core {

// Locates the token file under the data directory and reads it to the end in blocks of up to 4096
// bytes, closing the descriptor before the text is checked and trimmed.
std::filesystem::path ipc_token_path() { return data_dir() / "ipc-token"; }

Result<std::string> read_ipc_token(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(std::strerror(errno));
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data arrived, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is saved first.
      int err = errno;
      ::close(fd);
      return Error(std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!base::is_valid_utf8(text)) return Error("the file is not valid UTF-8 text");
  return std::string(base::trim_unicode_whitespace(text));
}

}  // namespace quenzar::core
