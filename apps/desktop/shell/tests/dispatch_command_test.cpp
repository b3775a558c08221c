// The framework-facing handler: known commands answer through the reply, unknown ones are left
// to the framework.
#include "apps/desktop/shell/dispatch_command.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace quenzar;
using nlohmann::json;

TEST(DispatchCommand, AnswersKnownAndLeavesUnknownToTheFramework) {
  fw::App app(fw::AppSettings{"com.quenzar.dispatch-test", "Test", {}, std::nullopt, {}});
  struct Case {
    const char* command;
    json args;
    bool known;
    bool ok;
    json value;
  } cases[] = {
      {"capture_screen_text", json::object(), true, true,
       "Native OCR not yet implemented \u2014 use daemon screenshot path"},
      {"set_menubar_menu_labels",
       {{"openAssistant", "a"}},
       true,
       false,
       "command set_menubar_menu_labels: argument settings is missing"},
      {"Capture_screen_text", json::object(), false, false, "command Capture_screen_text not found"},
  };
  for (const auto& k : cases) {
    // Counted rather than flagged, so that a second answer to one command fails the test just as a
    // lost one does.
    int answers = 0;
    std::optional<std::pair<bool, json>> got;
    {
      // The inner block ends this reply's life before the count is checked. The unknown name must
      // be answered by then too: the handler returns false for it, yet its "not found" error is
      // expected here.
      fw::Reply reply = fw::make_reply(k.command, [&](bool ok, json value) {
        ++answers;
        got.emplace(ok, std::move(value));
      });
      EXPECT_EQ(shell::dispatch_command(app, fw::Invoke{k.command, k.args, "main"}, reply), k.known) << k.command;
    }
    // Stops the test on a wrong count, since with no answer `got` is empty and must not be read
    // below.
    ASSERT_EQ(answers, 1) << k.command;
    EXPECT_EQ(got->first, k.ok) << k.command;
    EXPECT_EQ(got->second, k.value) << k.command;
  }
}
