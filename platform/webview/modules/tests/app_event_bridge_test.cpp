// The app and event modules through the real bridge: what the program is, and events pages emit
// and listen to through their bridge (one window's emit reaches only the windows that listen).
#include "platform/webview/modules/tests/bridge_rig.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quenzar::fw::testing {
namespace {

// The two register_listener rows pin an order of checks: with an event named the answer is that
// Linux has no counterpart, without one the missing argument is reported instead.
TEST(AppModule, WhatTheProgramIs) {
  run_table({
      {"main", "app|version", {}, ok("1.2.0")},
      {"pill", "app|version", {}, ok("1.2.0")},
      {"hud", "app|name", {}, ok("Probe")},
      {"main", "app|identifier", {}, ok("com.quenzar.modules-probe")},
      {"main", "app|toolkit_version", {}, ok("<string>")},
      {"notification", "app|supports_multiple_windows", {}, ok(true)},
      {"main", "app|bundle_type", {}, ok("<any>")},
      {"main", "app|default_window_icon", {}, ok("<number>")},
      {"hud", "app|default_window_icon", {}, refused("plugin:app|default_window_icon")},
      {"main", "app|register_listener", {{"event", "back-button"}}, err("has no counterpart on Linux")},
      {"main", "app|register_listener", {}, err("argument event is missing")},
  });
  // The icon is an image of the window's own.
  const json icon = calls("main", {{"plugin:app|default_window_icon", json::object()}})[0]["ok"];
  // The id came from an earlier call, so this also needs the image to stay held between calls of
  // the same window.
  EXPECT_TRUE(matches(json{{"ok", {{"width", 32}, {"height", 32}}}},
                      calls("main", {{"plugin:image|size", {{"rid", icon}}}})[0]));
  // The same number means nothing in hud: ids are looked up per window, so one window cannot reach
  // another's image by passing its id.
  EXPECT_TRUE(matches(err("unknown resource"), calls("hud", {{"plugin:image|size", {{"rid", icon}}}})[0]));
}

TEST(EventModule, PagesHearWhatTheyListenTo) {
  run_table({
      {"main", "event|listen", {{"event", "probe:ping"}}, ok("<number>")},
      {"hud", "event|listen", {{"event", "probe:ping"}}, ok("<number>")},
      {"main", "event|listen", {{"event", "bad name!"}}, err("argument event may hold only")},
      {"main", "event|unlisten", {{"event", "probe:ping"}, {"eventId", 999999}}, err("has no listener 999999")},
      {"main", "event|emit_to", {{"target", "nowhere"}, {"event", "probe:ping"}}, err("no window is labelled nowhere")},
      {"main", "event|emit_to", {{"target", 7}, {"event", "probe:ping"}}, err("argument target must be")},
  });
  // Both windows must listen before anything is emitted.
  listen_in("main", "probe:ping");
  listen_in("hud", "probe:ping");
  // Emptied after listening and before the first emit, so the checks below judge only what is sent
  // from here on.
  clear_events();
  // The target is an object with a label here, where the table used a plain string. Payload 5
  // marks this targeted emit, 6 the later one to every listener.
  ASSERT_TRUE(matches(ok(nullptr),
                      calls("main", {{"plugin:event|emit_to",
                                      {{"target", {{"label", "hud"}}}, {"event", "probe:ping"}, {"payload", 5}}}})[0]));
  // Waiting for hud first keeps the two emits apart: the targeted one has arrived before the next
  // goes out.
  EXPECT_TRUE(wait_event("hud", "probe:ping", 5s).has_value());
  ASSERT_TRUE(
      matches(ok(nullptr), calls("pill", {{"plugin:event|emit", {{"event", "probe:ping"}, {"payload", 6}}}})[0]));
  const auto at_main = wait_event("main", "probe:ping", 5s);
  ASSERT_TRUE(at_main.has_value());
  // A 5 here would mean that the event meant for hud had leaked to main.
  EXPECT_EQ((*at_main)["payload"], 6) << "the emit_to for hud never reached main";
  // An absence cannot be waited for, so a stray delivery gets 300 ms to show up; with no pause, a
  // late one would go unnoticed.
  std::this_thread::sleep_for(300ms);
  // pill sent the second event itself, so emitting alone does not bring an event back to its
  // sender.
  EXPECT_FALSE(seen_event("pill", "probe:ping")) << "pill does not listen";
  EXPECT_FALSE(seen_event("notification", "probe:ping"));
}

}  // namespace
}  // namespace quenzar::fw::testing
