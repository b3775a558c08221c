// Which stored secrets can be handed to JavaScript as text.
#include "keychain/keychain_ops.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenzar::keychain {
namespace {

TEST(KeychainSecretText, ValidUtf8WithOrWithoutNul) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    bool text;
  };
  const Case cases[] = {
      {""s, true},
      {"\0"s, true},
      {"a\0b"s, true},
      {"\0\0\xce\xa9\0"s, true},
      {"\xf0\x9f\x94\x91"s, true},
      {"\xff\xfe\x41"s, false},
      {"\xce"s, false},          // ends inside a sequence
      {"\xce\0\xa9"s, false},    // a NUL cannot sit inside a sequence
      {"ok\0\xc0\xaf"s, false},  // overlong form after a NUL
      {"\xed\xa0\x80"s, false},  // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(is_utf8_text(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace quenzar::keychain
