// "hud:log" payloads as the web interface sends them, and what reaches hud.log.
#include "apps/desktop/shell/log_setup.hpp"
#include "tests/rigs/test_support.hpp"
#include "apps/desktop/shell/webview_log.hpp"

#include <gtest/gtest.h>

using namespace quenzar;
using namespace quenzar::shell;
using nlohmann::json;

// Each case pairs a raw payload with the level and message it must decode to, or with nullopt when
// the whole payload must be refused.
TEST(WebviewLog, PayloadFixtures) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {R"({"level":"error","message":"boom"})", {{"error", "boom"}}},
      {R"({"message":"x","level":"warn","extra":[1,{"a":1,"a":2}]})", {{"warn", "x"}}},
      {R"(["info","from array"])", {{"info", "from array"}}},
      {R"({"message":"x"})", std::nullopt},
      {R"({"level":"error"})", std::nullopt},
      {R"({"level":"error","message":"a","message":"b"})", std::nullopt},
      {R"({"level":"info","level":"error","message":"a"})", std::nullopt},
      {R"({"level":1,"message":"x"})", std::nullopt},
      {R"({"level":"error","message":null})", std::nullopt},
      {R"(["error"])", std::nullopt},
      {R"(["error","a","b"])", std::nullopt},
      {R"("error")", std::nullopt},
      {R"({"level":"error","message":"x")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& k : cases) {
    // The presence check must be an ASSERT: the comparisons below dereference k.want whenever got
    // holds a value, which is only valid once both are known to agree.
    auto got = decode_webview_log_text(k.text);
    ASSERT_EQ(got.has_value(), k.want.has_value()) << k.text;
    if (got) {
      EXPECT_EQ(got->level, k.want->first) << k.text;
      EXPECT_EQ(got->message, k.want->second) << k.text;
    }
  }
}

// Matching is by whole word and case: "Error", "warning" and the empty string all fall through to
// DEBUG instead of being refused.
TEST(WebviewLog, LevelsAreExact) {
  struct Case {
    const char* level;
    log::Level want;
  } cases[] = {
      {"error", log::Level::Error}, {"warn", log::Level::Warn},   {"info", log::Level::Info},
      {"Error", log::Level::Debug}, {"ERROR", log::Level::Debug}, {"warning", log::Level::Debug},
      {"debug", log::Level::Debug}, {"trace", log::Level::Debug}, {"", log::Level::Debug},
  };
  for (const auto& k : cases) EXPECT_EQ(webview_log_level(k.level), k.want) << k.level;
}

TEST(WebviewLog, OnlyErrorAndWarnReachTheFileAsOneLineEach) {
  quenzar::test::TempDir dir;
  ASSERT_EQ(log::configure(hud_log_config(dir.path, false)), std::nullopt);
  // json(R"(...)") builds a JSON string, not a parsed object, so on_webview_log takes its text
  // path. The \n is two characters in the raw literal and becomes a real line break when decoded;
  // the forged header behind it must not start a line of its own in the file.
  on_webview_log(json(R"({"level":"error","message":"first\n[2026-01-01][00:00:00][ERROR][webview] forged"})"));
  on_webview_log(json(R"({"level":"info","message":"info is held back"})"));
  on_webview_log(json(R"({"level":"Error","message":"capital E is debug"})"));
  on_webview_log(json(R"({"message":"no level"})"));
  // The repeated message drops the whole record; neither "dup" nor "dup2" may appear.
  on_webview_log(json(R"({"level":"warn","message":"dup","message":"dup2"})"));
  // This payload and the next are structured values, so they skip the text parser and go straight
  // to decode_webview_log_value.
  on_webview_log(json::array({"warn", "structured array"}));
  on_webview_log(json{{"level", "error"}, {"message", "structured object"}});

  std::string text = quenzar::test::read_file(dir.path / "hud.log");
  std::vector<std::string> lines;
  // A line counts only once its newline is found, so text after the last newline would not be
  // collected.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  // Of the seven payloads, the info and "Error" ones are held back by level and the two malformed
  // ones are dropped, which leaves three. Stopping here on a mismatch keeps the indexing below in
  // range.
  ASSERT_EQ(lines.size(), 3u) << text;
  // Only the end of the line is compared because the timestamp before it varies. The doubled
  // backslash expects the line break written as the two characters \n.
  EXPECT_TRUE(lines[0].ends_with("][ERROR][webview] first\\n[2026-01-01][00:00:00][ERROR][webview] forged"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("][WARN][webview] structured array")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("][ERROR][webview] structured object")) << lines[2];
}
