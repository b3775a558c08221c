// The UTF-8 step decoder and the text helpers built on it: validity, lossy and Latin-1 conversion,
// percent decoding, white-space search and trimming, environment variables as text.
#include "platform/base/text.hpp"

#include <cstdint>
#include <cstdlib>

namespace quenzar::base {

namespace {

// Decodes UTF-8 one step at a time and builds the other text helpers on that step. Callers walk a
// string by adding the step's length when it is positive and its bad count otherwise; one of the
// two is at least 1, so the loops end. Percent decoding and Latin-1 conversion work on raw bytes
// first, and the helpers share no state.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_white(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

// Needs i below s.size(), since the lead byte is read unchecked. For E2 82 AC the lead gives 2,
// the next byte makes 0x82 and the last 0x20AC, returned with length 3.
Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  if (lead < 0x80) return {1, lead, 0};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    // E0 followed by a byte below A0 would spell a code point under U+0800, which has a shorter
    // form.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Stray continuation bytes, C0, C1 and F5 upwards cannot begin a sequence, so one byte is
    // given up.
    return {0, 0, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {0, 0, k};
    const unsigned char c = b(i + k);
    // Only the second byte has the narrowed range; later ones take any continuation byte.
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not counted in bad, so the caller decodes it afresh: E2 82 followed by
    // x gives bad 2, and the x survives.
    if (c < l || c > h) return {0, 0, k};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {need + 1, cp, 0};
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto step = utf8_step(s, i);
    if (step.length == 0) return false;
    i += step.length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto step = utf8_step(bytes, i);
    if (step.length > 0) {
      out.append(bytes, i, step.length);
      i += step.length;
    } else {
      out += "\xEF\xBF\xBD";
      i += step.bad;
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<std::uint8_t>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      // Two bytes suffice up to 0xFF: E9 becomes C3 (C0 | 3) and A9 (80 | 29).
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::size_t find_unicode_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto step = utf8_step(text, i);
    if (step.length == 0) {
      i += step.bad;
      continue;
    }
    if (is_white(step.code_point)) return i;
    i += step.length;
  }
  return std::string_view::npos;
}

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int h = hex_value(text[i + 1]), l = hex_value(text[i + 2]);
      if (h >= 0 && l >= 0) {
        bytes += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  // Conversion waits until all escapes are decoded, because a character may span several: "%C3%A9"
  // is one letter.
  return to_utf8_lossy(bytes);
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    auto step = utf8_step(s, begin);
    if (step.length == 0 || !is_white(step.code_point)) break;
    begin += step.length;
  }
  // Trailing: step back to the start of the last code point.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    // The sequence must end exactly at end. For C2 A0 80 the step back reaches C2, but the decoded
    // length is 2, not 3, so the stray byte stops the trimming.
    auto step = utf8_step(s.substr(0, end), start);
    if (step.length != end - start || !is_white(step.code_point)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Unset and ill-formed values look the same to the caller, while a variable set to nothing
  // yields an empty string.
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace quenzar::base
