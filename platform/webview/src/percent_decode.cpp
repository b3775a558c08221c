/*
 * Decodes percent-encoded text into well-formed UTF-8. It works in two passes, since one character
 * can be spread over several escapes: "%C3%A9" first becomes two raw bytes, which together form
 * one character. The second pass copies valid sequences and puts U+FFFD in place of ill-formed
 * ones, so decoding has no failure result.
 */
#include "platform/webview/asset_protocol.hpp"

namespace quenzar::fw {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the number of bytes that
// one U+FFFD stands for (the maximal subpart of an ill-formed sequence).
std::size_t utf8_sequence(const std::string& s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  // Bounds for the first continuation byte, narrowed below for four lead bytes: E0 and F0 to
  // exclude overlong forms, ED surrogates, F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) need = 1;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Input ending early counts the bytes seen so far: E2 82 at the end gives bad = 2, hence one
    // U+FFFD.
    if (i + k >= s.size()) { bad = k; return 0; }
    const unsigned char c = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) { bad = k; return 0; }
  }
  return need + 1;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it stays as text, as in "100%".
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
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(bytes, i, bad);
    if (n > 0) {
      out.append(bytes, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

}  // namespace quenzar::fw
