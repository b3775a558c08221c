/*
 * Makes valid UTF-8 out of bytes in a doubtful or one-byte encoding, and finds white space in
 * UTF-8 text. The lossy conversion walks the input with utf8::decode, copies what decodes, and
 * asks maximal_subpart how far to skip where decoding fails. The Latin-1 conversion needs no
 * decoding, since each byte is already a code point. No state is kept between calls.
 */
#include "platform/base/lossy_text.hpp"

#include "platform/base/utf8_decode.hpp"

#include <cstdint>

namespace quenzar::base {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How many bytes, starting at a lead byte that fails to decode, form the longest prefix of
// some valid sequence (at least 1): the Unicode "maximal subpart" that one U+FFFD replaces.
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = at(i);
  std::size_t len = 0;
  // Bounds for the second byte only. The leads E0, ED, F0 and F4 narrow them to shut out overlong
  // forms, surrogates and values past U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) len = 3, lo = 0xA0;
  else if (c == 0xED) len = 3, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) len = 3;
  else if (c == 0xF0) len = 4, lo = 0x90;
  else if (c == 0xF4) len = 4, hi = 0x8F;
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else return 1;
  std::size_t k = 1;
  // Stops at the first byte that does not fit, without counting it: E2 82 28 gives 2, while E0 80
  // gives 1 because 80 is below A0.
  for (; k < len && i + k < s.size(); ++k) {
    const std::uint8_t b = at(i + k);
    const bool fits = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!fits) break;
  }
  return k;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    if (std::size_t n = utf8::decode(bytes, i, cp); n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      // At least 1, so the loop moves forward on any input.
      i += maximal_subpart(bytes, i);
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
      // The top two bits go into the lead byte and the low six into the next: E9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::size_t find_unicode_white_space(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8::decode(text, i, cp);
    if (n == 0) {
      // A byte that does not decode is stepped over singly, so the search goes on and the result
      // stays a byte offset.
      ++i;
      continue;
    }
    if (utf8::is_white(cp)) return i;
    i += n;
  }
  return std::string_view::npos;
}

}  // namespace quenzar::base
