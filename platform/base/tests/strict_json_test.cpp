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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const StrictJson r = parse_json_rejecting_duplicates(c.text, c.scope);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.value.has_value(), std::string(c.error).empty());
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

}  // namespace
}  // namespace quenzar::base
