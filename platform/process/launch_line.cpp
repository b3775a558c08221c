#include "platform/process/launch_line.hpp"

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

// Bytes that are not UTF-8 become U+FFFD, one per invalid byte.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (i + len <= s.size() && base::is_valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += 1;
    }
  }
  return out;
}

}  // namespace

std::string shell_quote(const std::optional<std::string>& appimage, const std::string& executable) {
  const std::string& program = appimage ? *appimage : executable;
  bool safe = !program.empty();
  for (char c : program) safe = safe && shell_safe(c);
  std::string out;
  if (safe) {
    out = program;
  } else {
    out = "'";
    for (char c : program) {
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    out += "'";
  }
  return out + " --global-shortcut=";
}

Result<std::string> own_launch_prefix() {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return Error(std::strerror(errno));
  std::string executable = lossy_utf8(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  auto appimage = base::env_text("APPIMAGE");
  if (appimage && appimage->empty()) appimage.reset();
  return shell_quote(appimage, executable);
}

}  // namespace quenzar::process
