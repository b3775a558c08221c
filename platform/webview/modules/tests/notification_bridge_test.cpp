// The notification module through the real bridge, against a fake notification server on the
// session bus: permission, notifications and their actions, and a spoofed action ignored.
#include "platform/webview/modules/tests/bridge_rig.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quenzar::fw::testing {
namespace {

// The test goes through three states of the desktop in a fixed order: no server, one that never
// answers, and one that works. The same program runs throughout, so the module has to notice a
// server that appears later. Each table row gives the calling window, the command, its arguments
// and the expected answer.
TEST(NotificationModule, ThroughTheDesktopsServer) {
  // Without a server, asking for permission still gets a normal answer, "denied"; only an attempt
  // to notify is an error.
  run_table({{"main", "notification|permission_state", {}, ok("denied")},
             {"main",
              "notification|notify",
              {{"options", {{"title", "x"}}}},
              err("no notification server runs on this desktop")}});
  {
    // A server that takes calls and never answers holds up neither the page nor the program.
    FakeService stalled("stalled");
    ASSERT_TRUE(stalled.ready()) << stalled.log_text();
    // Taken before the call goes out, so both time limits below count from the same moment.
    const auto asked = std::chrono::steady_clock::now();
    // Starts the call without waiting for its answer; results_of collects that later by the
    // returned number.
    const int pending = start_calls("main", {{"plugin:notification|notify", {{"options", {{"title", "x"}}}}}});
    // Waiting for the server to log the request makes sure the module is really stuck on it when
    // the next call is made. Otherwise a quick version answer would prove nothing.
    ASSERT_TRUE(stalled.wait_for("GetCapabilities"));
    EXPECT_TRUE(matches(ok("1.2.0"), calls("main", {{"plugin:app|version", json::object()}})[0]));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << "the program went on answering";
    EXPECT_TRUE(matches(err("the notification server failed: Timeout was reached"), results_of(pending, 15s)[0]));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 12s);
  }
  FakeService server("notifications");
  ASSERT_TRUE(server.ready()) << server.log_text();
  run_table({
      {"main", "notification|permission_state", {}, ok("granted")},
      {"hud", "notification|is_permission_granted", {}, ok(true)},
      {"main",
       "notification|register_action_types",
       {{"types", {{{"id", "capture"}, {"actions", {{{"id", "retry"}, {"title", "Retry"}}}}}}}},
       ok(nullptr)},
      {"main", "notification|register_listener", {{"event", "actionPerformed"}}, ok("<number>")},
      {"main", "notification|register_listener", {{"event", "received"}}, err("has no counterpart on Linux")},
      {"main",
       "notification|notify",
       {{"options", {{"title", "x"}, {"schedule", {{"at", 1}}}}}},
       err("scheduling a notification for later has no counterpart")},
      {"main",
       "notification|notify",
       {{"options", {{"title", "x"}, {"icon", "/home/u/.ssh/id_rsa"}}}},
       err("argument options.icon must be an icon-theme name")},
      {"main",
       "notification|notify",
       {{"options", {{"title", "x"}, {"actionTypeId", "nope"}}}},
       err("argument options.actionTypeId names no registered action type")},
      {"main", "notification|notify", {{"options", {{"body", "no title"}}}}, err("argument options.title is missing")},
      {"main", "notification|create_channel", {{"id", "c"}}, err("(an Android notion) has no counterpart on Linux")},
  });
  // Clearing and listening come before the notification is sent, because the server may invoke the
  // action at once and a later listener could miss it.
  clear_events();
  listen_in("main", "notification:action-performed");
  run_table({{"main",
              "notification|notify",
              {{"options",
                {{"id", 7},
                 {"title", "Capture failed"},
                 {"body", "<b>relay</b> & mic"},
                 {"actionTypeId", "capture"},
                 {"silent", true}}}},
              ok(nullptr)}});
  const auto sent = server.wait_for("Notify");
  ASSERT_TRUE(sent) << server.log_text();
  // The body reaches the server with its markup characters escaped, so "<b>" shows as text. The
  // registered type "capture" has become a flat list of action id and title, "silent" has become
  // the suppress-sound hint, and replaces_id 0 asks for a new notification.
  EXPECT_TRUE(matches(json{{"app_name", "Probe"},
                           {"replaces_id", 0},
                           {"icon", ""},
                           {"summary", "Capture failed"},
                           {"body", "&lt;b&gt;relay&lt;/b&gt; &amp; mic"},
                           {"actions", {"retry", "Retry"}},
                           {"hints", {{"desktop-entry", "com.quenzar.modules-probe"}, {"suppress-sound", true}}},
                           {"timeout", -1}},
                      *sent))
      << *sent;
  // The server invokes the action; the page hears it under its own id.
  const auto action = wait_event("main", "notification:action-performed", 5s);
  ASSERT_TRUE(action) << server.log_text();
  // The payload carries the page's own id, 7, not the number the server gave the notification.
  EXPECT_EQ((*action)["payload"], (json{{"id", 7}, {"actionId", "retry"}, {"actionTypeId", "capture"}}));
  // An action signal from anyone but the server is not believed.
  clear_events();
  // The forged signal uses the server's real id for the notification, so the sender is the only
  // thing wrong with it.
  spoof_action_signal((*sent)["id"].get<std::uint32_t>());
  // An event that must not come cannot be waited for, so the signal gets half a second to arrive
  // before the check.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(seen_event("main", "notification:action-performed"));

  // The windows share one list: "pill" sees what "main" sent, with the body as the page wrote it,
  // unescaped. The rows depend on their order, since the second removal of 7 fails only because
  // the first one worked.
  run_table({
      {"pill",
       "notification|get_active",
       {},
       ok({{{"id", 7}, {"title", "Capture failed"}, {"body", "<b>relay</b> & mic"}}})},
      {"hud", "notification|show", {{"options", {{"id", 7}, {"title", "Capture failed again"}}}}, ok(nullptr)},
      {"main", "notification|get_pending", {}, ok(json::array())},
      {"main", "notification|remove_active", {{"notifications", {7}}}, ok(nullptr)},
      {"main", "notification|get_active", {}, ok(json::array())},
      {"main", "notification|remove_active", {{"notifications", {7}}}, err("no notification 7 is on screen")},
      {"main", "notification|batch", {{"notifications", {{{"title", "one"}}, {{"title", "two"}}}}}, ok(nullptr)},
  });
  const auto lines = server.calls("Notify");
  // Four calls are expected: the first notification, its replacement from "hud" and the two of the
  // batch. The refused requests sent none, or the positions below would be shifted. An ASSERT is
  // needed because the lines after it index into the list.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1]["replaces_id"], (*sent)["id"]) << "the same id replaces the notification on screen";
  EXPECT_EQ(lines[2]["summary"], "one");
  EXPECT_EQ(lines[3]["summary"], "two");
  // The second removal was refused without asking the server, so it saw a single close.
  EXPECT_EQ(server.calls("CloseNotification").size(), 1u);
}

}  // namespace
}  // namespace quenzar::fw::testing
