// Server messages rewritten for JavaScript without a parse tree: the same text nlohmann's parse and
// dump() give (keys sorted, last of a repeated key kept, its number and string forms), and the same
// texts refused, plus the byte-order mark, which nlohmann skips.
#include "stt_relay/relay_event.hpp"
#include "stt_relay/sorted_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quenzar::relay {
namespace {

std::string rewritten(std::string_view text) {
  std::string out = "kept:";
  auto appended = append_sorted_json(text, kMaxMessageDepth, out);
  EXPECT_TRUE(appended.ok()) << text << ": " << (appended.ok() ? "" : appended.error());
  return out.substr(5);
}

TEST(SortedJson, WritesWhatATreeWouldWrite) {
  const std::vector<std::string> texts = {
      // Key order at every level, repeated keys, bytes above 0x7F, keys one the prefix of another.
      R"({"b":1,"a":[1,2]})",
      R"({"z":{"y":[{"d":1,"c":{"f":0,"e":0}}],"x":null},"a":true})",
      R"({"B":1,"a":2,"_":3,"é":4,"\u00e9":5,"":6,"ab":7,"a\u0000":8})",
      R"({"a":1,"b":2,"a":3,"b":{"y":1,"x":2},"a":4})",
      R"({"\n":1,"A":2,"\u0001":3,"\"":4,"\\":5,"\u007f":6})",
      R"([{"k":1,"k":2},{},[],[[]],{"a":{}}])",
      // Unsorted objects inside members that move, and inside an earlier value of a repeated key.
      R"({"b":{"d":0,"c":{"f":1,"e":2}},"a":[{"y":0,"x":{"q":1,"p":2}}],"b":{"y":[{"q":1,"p":2}],"x":1}})",
      R"( { "b" : 1 , "a" : [ 1 , { "d" : 2 , "c" : 3 } ] , "c" : { } } )",
      // Keys compared by the bytes their escapes stand for, surrogate pairs included.
      R"({"\ud83d\ude00":1,"\uffff":2,"😀x":3,"\u007e":4,"~":5,"\/":6,"/a":7})",
      // Quotes and backslashes just inside a string's ends.
      R"({"\\":"\\\\","\"":"\"","a\\\"b":["\\\"","x\\","\"\\"]})",
      // Numbers: integers exact within 64 bits, everything else as the nearest double.
      "[0,-0,1,-1,9223372036854775807,-9223372036854775808,-9223372036854775809,18446744073709551615]",
      "[18446744073709551616,0.1,-2.5e-3,1e15,1e16,1E-7,1.0,-0.0,0e0,1e-400,123456789012345678901234567890]",
      "[3.141592653589793,2.2250738585072014e-308,4.9e-324,1.7976931348623157e308]",
      // Strings: the escapes nlohmann writes back, and the characters it leaves as they are.
      R"(["\"\\\/\b\f\n\r\t","\u0000\u001f\u0020\u007f\u0080","\ud83d\ude00 \uD834\uDD1E","h\u00e9 \u20ac", "é€😀", ""])",
      "\t\r\n [ true , false , null ] \n",
      "\"only a string\"",
      "42",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(rewritten(text), nlohmann::json::parse(text).dump()) << text;
  }
  // Spelled out for the cases the contract is about.
  EXPECT_EQ(rewritten(R"({"b":1,"a":2,"b":3})"), R"({"a":2,"b":3})");
  EXPECT_EQ(rewritten(R"({"ab":1,"a":2,"\n":3})"), R"({"\n":3,"a":2,"ab":1})");
}

TEST(SortedJson, RefusesWhatIsNotOneJsonValue) {
  const std::string deepest(127, '[');
  const std::vector<std::string> texts = {
      "",
      "   ",
      "\xEF\xBB\xBF{\"a\":1}",
      "\xEF\xBB\xBF",
      "{\"a\":1} x",
      "[1,]",
      "[1 2]",
      "{\"a\"}",
      "{\"a\":1,}",
      "{1:2}",
      "01",
      "1.",
      "-",
      "+1",
      ".5",
      "1e",
      "[1e400]",
      "-1e400",
      "tru",
      "nul",
      "\"open",
      "\"bad \\x escape\"",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"\\ud800\\u0041\"",
      "\"\\udc00\"",
      "\"raw \x01 control\"",
      "\"\xC0\x80\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xE2\x82\"",
      "[\xFF]",
      std::string("[\0]", 3),
      deepest + "[" + std::string(128, ']'),
  };
  for (const std::string& text : texts) {
    std::string out = "kept";
    EXPECT_FALSE(append_sorted_json(text, kMaxMessageDepth, out).ok()) << text;
    EXPECT_EQ(out, "kept") << text;
    const bool bom = text.starts_with("\xEF\xBB\xBF");
    EXPECT_TRUE(bom || nlohmann::json::parse(text, nullptr, false).is_discarded() || text.size() > 200) << text;
  }
  std::string out;
  EXPECT_TRUE(append_sorted_json(deepest + std::string(127, ']'), kMaxMessageDepth, out).ok());
  const auto too_deep = append_sorted_json(deepest + "[]" + std::string(127, ']'), kMaxMessageDepth, out);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "nesting deeper than 127 levels");
}

TEST(RelayEventText, MessagesAndParseErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"b":1,"a":[1,2]})", R"({"data":{"a":[1,2],"b":1},"type":"message"})"},
      {" null ", R"({"data":null,"type":"message"})"},
      {"\xEF\xBB\xBF{\"a\":1}",
       R"({"fatal":false,"message":"failed to parse relay message: a byte-order mark is not part of JSON","type":"error"})"},
      {"[1,]",
       R"({"fatal":false,"message":"failed to parse relay message: syntax error at byte 3: expected a value","type":"error"})"},
  };
  for (const auto& [text, event] : cases) {
    EXPECT_EQ(relay_event_text_from_message(text), event) << text;
    EXPECT_EQ(write_relay_event(relay_event_from_text(text)), event) << text;
  }
}

}  // namespace
}  // namespace quenzar::relay
