#pragma once
// Text helpers shared by the whole program, over one UTF-8 decoder: validity, lossy conversion
// (U+FFFD for each maximal ill-formed subpart, as WHATWG and Unicode recommend), percent
// decoding, Unicode white-space trimming, and environment variables read as text. Pure functions.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::base {

// The well-formed sequence at `i`: its length (1 to 4) and code point. When the bytes there are
// ill-formed, length 0 and `bad` is how many bytes one replacement character stands for.
struct Utf8Step {
  std::size_t length = 0;
  char32_t code_point = 0;
  std::size_t bad = 0;
};
Utf8Step utf8_step(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);

// The bytes as UTF-8 text, each maximal ill-formed subpart replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// One character per byte (ISO 8859-1: X11 properties of that type), written as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// Byte offset of the first Unicode white-space character, or npos (ill-formed bytes are skipped).
std::size_t find_unicode_white_space(std::string_view text);

// "%XX" escapes decoded (a malformed escape stays as written), then made UTF-8 as to_utf8_lossy.
std::string percent_decode_lossy(std::string_view text);

// Removes Unicode white space (White_Space property) at both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view s);

// The longest prefix of `text` of at most `max_bytes` bytes that does not cut a UTF-8 character.
// Inline: the addon uses it through the thread starter without the rest of these helpers.
inline std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// ASCII classes that do not follow the process locale (GTK sets it from the environment, and in an
// 8-bit locale the C library counts bytes such as 0xE9 as letters).
constexpr bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool ascii_alnum(char c) { return ascii_alpha(c) || ascii_digit(c); }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace quenzar::base
