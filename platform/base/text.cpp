#include "platform/base/text.hpp"

#include "platform/base/utf8_decode.hpp"

#include <cstdint>
#include <cstdlib>

namespace quenzar::base {

using utf8::decode;
using utf8::is_white;

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  char32_t cp;
  // Leading: decode forwards.
  while (begin < end) {
    std::size_t n = decode(s, begin, cp);
    if (n == 0 || !is_white(cp)) break;
    begin += n;
  }
  // Trailing: step back to the start of the last code point.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = decode(s, start, cp);
    if (n != end - start || !is_white(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace quenzar::base
