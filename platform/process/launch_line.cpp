// Quotes this AppImage or executable for a POSIX shell and makes the key-binding launch line from it.
#include "platform/process/launch_line.hpp"

#include "platform/base/gcc_false_warnings.hpp"
#include "platform/base/text.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <unistd.h>

namespace quenzar::process {

namespace {

bool shell_safe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_quote(const std::optional<std::string>& appimage, const std::string& executable) {
  const std::string& program = appimage ? *appimage : executable;
  // An empty program counts as unsafe, so it comes out as '' and still takes up one word of the
  // command line.
  bool safe = !program.empty();
  for (char c : program) safe = safe && shell_safe(c);
  std::string out;
  if (safe) {
    out = program;
  } else {
    QUENZAR_GCC_FALSE_RESTRICT_BEGIN
    out = "'";
    QUENZAR_GCC_FALSE_WARNING_END
    for (char c : program) {
      // A POSIX shell knows no escape inside single quotes, so the quoting is closed, an escaped
      // quote added and the quoting opened again: /opt/it's becomes '/opt/it'\''s'.
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    out += "'";
  }
  // The line ends at the equals sign, so text appended directly becomes the option's value.
  return out + " --global-shortcut=";
}

Result<std::string> own_launch_prefix() {
  std::array<char, 4096> buf{};
  // readlink writes no terminating null byte, so the length of the path comes from n alone.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return Error(std::strerror(errno));
  std::string executable = base::to_utf8_lossy(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  return shell_quote(own_appimage(), executable);
}

}  // namespace quenzar::process
