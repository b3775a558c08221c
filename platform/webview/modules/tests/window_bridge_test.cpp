// The window and webview modules through the real bridge: the calling window and view, the
// sizes and places a call sets in the window itself, and which windows a "label" may target.
// Runs on the test thread; GTK is asked on the main thread.
#include "platform/webview/modules/tests/bridge_rig.hpp"

#include "platform/webview/admission.hpp"
#include "tests/rigs/run_on_main.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <tuple>

namespace quenzar::fw::testing {
namespace {

TEST(WindowModule, TheCallingWindow) {
  run_table({
      {"main", "window|set_title", {{"value", "Probe main"}}, ok(nullptr)},
      {"main", "window|title", {}, ok("Probe main")},
      {"hud", "window|set_title", {{"value", "x"}}, refused("plugin:window|set_title")},
      {"main", "window|set_size", {{"value", {{"width", 300}, {"height", 200}}}}, refused("plugin:window|set_size")},
      {"pill", "window|set_size", {{"value", {{"width", 320}, {"height", 90}}}}, ok(nullptr)},
      {"pill", "window|set_size", {{"value", {{"width", 0}, {"height", 90}}}}, err("width out of range: 0")},
      {"pill", "window|set_size", {{"value", {{"width", 200}, {"height", 16385}}}}, err("height out of range")},
      {"pill",
       "window|set_size",
       {{"value", {{"width", "wide"}, {"height", 9}}}},
       err("argument value.width must be a number")},
      {"pill", "window|set_position", {{"value", {{"x", 100}, {"y", 50}}}}, ok(nullptr)},
      {"pill", "window|set_position", {{"value", {{"x", 100000}, {"y", 50}}}}, err("is off the screens")},
      {"pill", "window|set_position", {{"value", {{"x", -319}, {"y", 0}, {"type", "Physical"}}}}, ok(nullptr)},
      {"pill",
       "window|set_position",
       {{"value", {{"x", 0}, {"y", 0}, {"type", "Device"}}}},
       err("argument value.type")},
      {"hud",
       "window|set_position",
       {{"label", "main"}, {"value", {{"x", 0}, {"y", 0}}}},
       refused("plugin:window|set_position")},
      {"main", "window|is_visible", {}, ok(true)},
      {"main", "window|is_visible", {{"label", "notification"}}, ok(false)},
      {"main", "window|get_all_windows", {}, ok(json{"hud", "pill", "notification", "main"})},
      {"main",
       "window|available_monitors",
       {},
       ok(json::array(
           {{{"size", {{"width", 1280}, {"height", 1024}}}, {"position", {{"x", 0}, {"y", 0}}}, {"scaleFactor", 1}}}))},
      {"notification", "window|primary_monitor", {}, ok("<any>")},
      {"hud", "window|monitor_from_point", {{"x", 5000}, {"y", 5}}, ok(nullptr)},
      {"main", "window|scale_factor", {}, ok(1)},
      {"main", "window|theme", {}, ok("<string>")},
      {"main", "window|is_minimizable", {}, ok(true)},
      {"main", "window|is_always_on_top", {{"label", "hud"}}, ok(true)},
      {"main", "window|activity_name", {}, err("an activity name (an Android notion) has no counterpart on Linux")},
      {"main", "window|inner_size", {}, ok({{"width", "<number>"}, {"height", "<number>"}})},
      {"main", "window|outer_position", {}, ok({{"x", "<number>"}, {"y", "<number>"}})},
      {"main", "window|cursor_position", {}, ok({{"x", "<number>"}, {"y", "<number>"}})},
      {"hud", "window|start_dragging", {}, err("the window hud is not shown")},
      {"main", "window|start_dragging", {}, refused("plugin:window|start_dragging")},
      {"main", "window|close", {}, refused("plugin:window|close")},
  });
  // The pill was sized and moved as asked, in the window itself.
  const auto [w, h, x] = quenzar::test::run_on_main([] {
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(rig_app().window("pill"), &width, &height);
    gtk_window_get_position(rig_app().window("pill"), &x, &y);
    return std::tuple{width, height, x};
  });
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 90);
  EXPECT_EQ(x, -319);
  // Showing, hiding and focusing another window that may itself be shown.
  run_table({
      {"main", "window|show", {{"label", "notification"}}, ok(nullptr)},
      {"main", "window|is_visible", {{"label", "notification"}}, ok(true)},
      {"notification", "window|hide", {}, ok(nullptr)},
      {"main", "window|is_visible", {{"label", "notification"}}, ok(false)},
  });
}

TEST(WebviewModule, TheCallingView) {
  run_table({
      {"hud",
       "webview|get_all_webviews",
       {},
       ok(json::array({{{"label", "hud"}, {"windowLabel", "hud"}},
                       {{"label", "pill"}, {"windowLabel", "pill"}},
                       {{"label", "notification"}, {"windowLabel", "notification"}},
                       {{"label", "main"}, {"windowLabel", "main"}}}))},
      {"main", "webview|webview_position", {}, ok({{"x", 0}, {"y", 0}})},
      {"main", "webview|webview_size", {}, ok({{"width", "<number>"}, {"height", "<number>"}})},
      {"main", "webview|set_webview_zoom", {}, refused("plugin:webview|set_webview_zoom")},
      {"pill", "webview|webview_size", {{"label", 3}}, err("argument label must be a string")},
  });
}

// Every window and web-view command takes a "label": from an overlay it acts on the overlays only,
// never on "main"; "main" acts on any window that holds the command. Every window pair, every
// command; in a process of its own, since the calls that pass show, hide and focus windows.
TEST(LabelTargets, OverlaysNeverActOnMain) {
  if (!getenv("QUENZAR_PROBE_LABELS")) GTEST_SKIP() << "runs in a process of its own";
  const std::vector<std::string> windows{"main", "hud", "pill", "notification"};
  const auto holds = [](const std::string& command, const std::string& window) {
    return admit_module_call(rig_policy(), command, {window, window, std::nullopt}).admitted;
  };
  for (const auto& caller : windows) {
    std::vector<Call> list;
    std::vector<bool> refusal;
    for (const auto& [command, entries] : rig_policy().allowed) {
      if (!command.starts_with("plugin:window|") && !command.starts_with("plugin:webview|")) continue;
      for (const auto& target : windows) {
        if (target == caller) continue;
        list.push_back({command, {{"label", target}}});
        refusal.push_back(!holds(command, caller) || !holds(command, target) || (caller != "main" && target == "main"));
      }
    }
    const json answers = calls(caller, list);
    ASSERT_EQ(answers.size(), list.size()) << answers;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const json acl = refused(list[i].first);
      EXPECT_EQ(matches(acl, answers[i]), refusal[i])
          << caller << " " << list[i].first << " " << list[i].second << ": " << answers[i];
    }
  }
  EXPECT_TRUE(matches(ok(true), calls("main", {{"plugin:window|is_visible", json::object()}})[0]))
      << "no overlay hid main";
}

}  // namespace
}  // namespace quenzar::fw::testing
