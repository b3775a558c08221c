// Bytes written by other programs become text without losing the valid parts.
#include "platform/base/text.hpp"

#include <gtest/gtest.h>

using namespace quenzar::base;

TEST(LossyText, ReplacesEachMaximalIllFormedSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"zoom", "zoom"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // a cut three-byte sequence is one subpart
      {"\xE2\x82x", r + "x"},
      {"\xF0\x9F\x98", r},                  // a cut four-byte sequence
      {"\xED\xA0\x80", r + r + r},          // a surrogate: no prefix of it is valid
      {"\xC0\xAF", r + r},                  // overlong lead bytes never start a sequence
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"ok\xE2\x82\xAC", "ok\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
}

TEST(LossyText, WidensLatin1AndFindsWhiteSpace) {
  EXPECT_EQ(latin1_to_utf8("Caf\xE9 \xA0"), "Caf\xC3\xA9 \xC2\xA0");
  EXPECT_EQ(latin1_to_utf8(""), "");

  struct Case {
    std::string text;
    std::size_t at;
  } cases[] = {
      {"abc-defg-hij - Chrome", 12},
      {"abc\xE2\x80\x83x", 3},  // EM SPACE
      {"abc\xC2\xA0x", 3},      // NO-BREAK SPACE
      {"abc", std::string_view::npos},
      {"", std::string_view::npos},
  };
  for (const auto& c : cases) EXPECT_EQ(find_unicode_white_space(c.text), c.at) << c.text;
}
