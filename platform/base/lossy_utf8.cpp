/*
 * Copies text while putting U+FFFD in place of each ill-formed UTF-8 sequence. At every position
 * to_utf8_lossy gets one of two lengths from sequence_at: a good sequence to copy, or a run of bad
 * bytes to skip. Whichever applies is at least 1, so the loop reaches the end of any input.
 */
#include "platform/base/lossy_utf8.hpp"

namespace quenzar::base {

namespace {

// Length of the well-formed sequence at `i`, or 0 with `bad` set to how many bytes one U+FFFD
// stands for.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // With lead E0 a second byte below A0 would be overlong; with ED, one above 9F would encode a
    // surrogate.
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
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const unsigned char c = byte(i + k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
      // `k` counts the lead and the continuation bytes accepted so far, not the one that failed:
      // E2 82 28 gives 2, and 28 is then read afresh as "(".
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    if (const std::size_t n = sequence_at(bytes, i, bad)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

}  // namespace quenzar::base
