// The database's UTF-8 error texts for each kind of bad sequence, and white-space trimming at both
// ends.
#include "sqlcipher/utf8_text.hpp"

#include <gtest/gtest.h>

namespace quenzar::addon::db {
namespace {

TEST(Utf8Error, DescribesTheFirstBadSequence) {
  struct Case {
    std::string bytes;
    const char* expected;  // null: valid
  };
  const Case cases[] = {
      {"", nullptr},
      {"plain ascii", nullptr},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", nullptr},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},     // overlong lead
      {"a\xC3(", "invalid utf-8 sequence of 1 bytes from index 1"},        // bad continuation
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong 3-byte
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"x\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // past U+10FFFF
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0\x9F", "incomplete utf-8 byte sequence from index 0"},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto checked = check_utf8(c.bytes);
    if (c.expected) {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error(), c.expected);
    } else {
      EXPECT_TRUE(checked.ok());
    }
  }
}

TEST(TrimUnicodeSpace, TrimsEveryWhiteSpaceCharacterAtBothEnds) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"SELECT 1", "SELECT 1"},
      {" \t\r\n SELECT 1 \n", "SELECT 1"},
      {"\xC2\xA0SELECT 1\xE3\x80\x80", "SELECT 1"},                 // no-break space, ideographic space
      {"\xE2\x80\xA8\xC2\x85 SELECT  1\xE2\x80\x89", "SELECT  1"},  // line separator, NEL, thin space
      {"\xE2\x80\x8BSELECT 1", "\xE2\x80\x8BSELECT 1"},             // zero-width space is not white space
      {"  ", ""},
      {"", ""},
      {"SELECT '\xC3\xA9'", "SELECT '\xC3\xA9'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(trim_unicode_space(c.text), c.expected);
  }
}

}  // namespace
}  // namespace quenzar::addon::db
