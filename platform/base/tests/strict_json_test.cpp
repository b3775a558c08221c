// Strict parsing guards every JSON text the program decodes from outside (relay messages, the capture
// configuration, web-view log lines): a key given twice must never be settled silently.
#include "platform/base/strict_json.hpp"

#include <gtest/gtest.h>

namespace quenzar::base {
namespace {

TEST(StrictJson, RefusesRepeatedKeysInItsScope) {
  struct Case {
    const char* text;
    DuplicateKeys scope;
    const char* error;  // empty: parses
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", DuplicateKeys::Everywhere, ""},
      {R"({"a":1,"a":2})", DuplicateKeys::Everywhere, "duplicate field `a`"},
      {R"({"a":{"x":1,"x":2}})", DuplicateKeys::Everywhere, "duplicate field `x`"},
      {R"([{"x":1},{"x":2}])", DuplicateKeys::Everywhere, ""},
      {R"({"a":[{"y":1,"y":1}]})", DuplicateKeys::Everywhere, "duplicate field `y`"},
      {R"({"a":{"x":1},"b":{"x":1}})", DuplicateKeys::Everywhere, ""},
      {R"({"a":1,"a":2})", DuplicateKeys::TopLevelOnly, "duplicate field `a`"},
      {R"({"a":{"x":1,"x":2}})", DuplicateKeys::TopLevelOnly, ""},
      {R"({"a":{"x":1},"a":{}})", DuplicateKeys::TopLevelOnly, "duplicate field `a`"},
      {R"({"":1,"":1})", DuplicateKeys::Everywhere, "duplicate field ``"},
      {R"({"a":{"":1,"":2}})", DuplicateKeys::Everywhere, "duplicate field ``"},
      {R"({"":1,"":1})", DuplicateKeys::TopLevelOnly, "duplicate field ``"},
      {R"({"":1,"a":1})", DuplicateKeys::Everywhere, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const StrictJson r = parse_json_rejecting_duplicates(c.text, c.scope);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.value.has_value(), std::string(c.error).empty());
  }
}

// Numbers beyond the range of a double are the library's out-of-range error, not its parse error:
// they must come back as a refusal like any other malformed text, never as an exception.
// The member a repeated key lies under lets a caller name the argument that holds it.
TEST(StrictJson, NamesTheOutermostMemberThatHoldsTheRepeatedKey) {
  struct Case {
    const char* text;
    const char* key;
    const char* member;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "a", "a"},
      {R"({"config":{"auth_token":"x","auth_token":"y"}})", "auth_token", "config"},
      {R"({"first":1,"shortcuts":[{"id":"note","id":"record"}]})", "id", "shortcuts"},
      {R"({"a":{"b":{"c":1,"c":2}},"z":0})", "c", "a"},
      {R"([{"x":1,"x":2}])", "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const StrictJson r = parse_json_rejecting_duplicates(c.text);
    EXPECT_EQ(r.duplicate, std::optional<std::string>(c.key));
    EXPECT_EQ(r.duplicate_member, c.member);
  }
  EXPECT_EQ(parse_json_rejecting_duplicates(R"({"a":1})").duplicate, std::nullopt);
}

TEST(StrictJson, NumbersOutOfRangeAreRefusedNotThrown) {
  for (const char* text : {"9E999", "-1e400", R"({"kind":"levels","mic_db":1e999,"loopback_db":0})",
                           R"({"ignored":[1,{"deep":-1E+400}]})", "[1e309]"}) {
    SCOPED_TRACE(text);
    StrictJson r;
    EXPECT_NO_THROW(r = parse_json_rejecting_duplicates(text));
    EXPECT_FALSE(r.value.has_value());
    EXPECT_NE(r.error.find("number overflow"), std::string::npos) << r.error;
  }
  // The largest finite values and the smallest subnormals still parse.
  for (const char* text : {"1.7976931348623157e308", "-1.7976931348623157e308", "4.9e-324", "1e-400"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_json_rejecting_duplicates(text).value.has_value());
  }
}

TEST(StrictJson, ParserErrorsKeepTheParsersMessage) {
  for (const char* text : {"", "{", R"({"a":})", "[1,]", "nul"}) {
    SCOPED_TRACE(text);
    const StrictJson r = parse_json_rejecting_duplicates(text);
    EXPECT_FALSE(r.value.has_value());
    EXPECT_NE(r.error.find("parse error"), std::string::npos) << r.error;
  }
  // A repeated key is named even when the text breaks down afterwards.
  EXPECT_EQ(parse_json_rejecting_duplicates(R"({"k":1,"k":2,)").error, "duplicate field `k`");
}

// A byte-order mark is no part of JSON text: a file or message that starts with one is refused,
// also where it hides in front of white space; one inside a string is plain text.
TEST(StrictJson, AByteOrderMarkIsRefused) {
  for (const char* text : {"\xEF\xBB\xBF{\"a\":1}", "\xEF\xBB\xBF", " \xEF\xBB\xBF[1]", "\xEF\xBB\xBF 1"}) {
    SCOPED_TRACE(text);
    const StrictJson r = parse_json_rejecting_duplicates(text);
    EXPECT_FALSE(r.value.has_value());
    EXPECT_FALSE(r.error.empty());
  }
  const StrictJson inside = parse_json_rejecting_duplicates("{\"a\":\"\xEF\xBB\xBF\"}");
  ASSERT_TRUE(inside.value.has_value()) << inside.error;
  EXPECT_EQ((*inside.value)["a"], "\xEF\xBB\xBF");
}

}  // namespace
}  // namespace quenzar::base
