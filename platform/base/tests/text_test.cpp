// UTF-8 validity and lossy replacement by maximal subpart, as a table; Unicode white-space trimming.
#include "platform/base/text.hpp"

#include <gtest/gtest.h>

using namespace quenzar::base;

// Runs tables of byte strings through the UTF-8 helpers and compares results with hand-written
// bytes. Inputs are spelled as hex escapes so that ill-formed sequences reach the decoder
// unchanged. The first table feeds the same bytes to the validity check and the lossy conversion,
// which must agree; the others cover cutting to a byte limit and trimming.
TEST(Utf8, ValidityAndLossyReplacementByMaximalSubpart) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", true, "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong: each byte
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                                              // truncated: one
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"x\xFFy", false, "x\xEF\xBF\xBDy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.lossy) << c.bytes;
    // Whatever went in, the output must be valid, so a second conversion would change nothing.
    EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.bytes)));
  }
}

// A limit of 7 in the fifth case lands on the last byte of the second euro sign, so the cut moves
// back to 5 and keeps one whole sign.
TEST(Utf8, PrefixCutsOnCharacterBoundaries) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string_view want;
  } cases[] = {
      {"abcdefghij", 8, "abcdefgh"},
      {"abc", 8, "abc"},
      {"abcdefg\xC3\xA9z", 8, "abcdefg"},                               // é would straddle byte 8
      {"ab\xE2\x82\xAC\xE2\x82\xAC", 8, "ab\xE2\x82\xAC\xE2\x82\xAC"},  // exactly 8 bytes
      {"ab\xE2\x82\xAC\xE2\x82\xAC!", 7, "ab\xE2\x82\xAC"},
      {"", 8, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max), c.want) << c.text;
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80 a b\t\xC2\xA0\n"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B"
                                    "a"),
            "\xE2\x80\x8B"
            "a");  // zero width is not white
  // An ill-formed byte is not white space: trimming stops at it from both sides and keeps it.
  EXPECT_EQ(trim_unicode_whitespace(" \xFF "), "\xFF");
}
