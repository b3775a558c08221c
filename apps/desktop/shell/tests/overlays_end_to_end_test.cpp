// The overlay commands and screens in the shipped program on X11 (run inside xvfb-session): the
// set-up titles the overlay windows, the main window shows how overlays float, and the commands
// answer through the real bridge (plain-string rejections included); answers and events whose
// key order is fixed reach the page in that order.
//
// The program's main loop owns the main thread; the test body runs on a thread of its own and
// ends the program with its verdict.
#include "apps/desktop/audio/audio_event.hpp"
#include "apps/desktop/detection/meeting_app.hpp"
#include "apps/desktop/shell/run_app.hpp"

#include "platform/webview/app.hpp"
#include "tests/rigs/page_probe.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <set>

using namespace std::chrono_literals;
using json = nlohmann::json;
using quenzar::test::page_err;
using quenzar::test::page_ok;

namespace {

quenzar::test::PageProbe g_page;

// The value of `expression` in the page of `label` (a rejection comes back as {"err": reason}).
std::optional<json> ask(const std::string& label, const std::string& expression) {
  return g_page.ask(label, expression, 30s);
}

TEST(OverlaysInTheProgram, X11SetUpTitlesTheOverlays) {
  for (const char* label : {"hud", "pill", "notification"}) {
    const std::string title = quenzar::test::run_on_main([&] {
      GtkWindow* w = g_page.app().window(label);
      return std::string(w && gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
    });
    EXPECT_EQ(title, std::string("quenzar-") + label);
  }
}

TEST(OverlaysInTheProgram, MainWindowShowsHowOverlaysFloat) {
  EXPECT_TRUE(g_page.shows("main", "document.getElementById('status-overlays').textContent",
                           "Ordinary windows (X11, GNOME)", 30s));
  EXPECT_EQ(ask("main", "window.__QUENZAR__.invoke('overlay_backend', {})"), page_ok("toplevel"));
  EXPECT_EQ(ask("main", "window.__QUENZAR__.invoke('overlay_support', {})"),
            page_ok({{"backend", "toplevel"}, {"wayland", false}, {"gnome", true}}));
  // No extension to offer on X11.
  EXPECT_EQ(ask("main", "[...document.querySelectorAll('.overlay-controls button')].filter((b) => !b.hidden).length"),
            page_ok(6));
}

TEST(OverlaysInTheProgram, PlaceAnswersThroughTheBridge) {
  EXPECT_EQ(ask("main", "window.__QUENZAR__.invoke('overlay_place', { x: 1, y: 2 })"),
            page_err("not an overlay window: main"));
  EXPECT_EQ(ask("pill", "window.__QUENZAR__.invoke('overlay_place', { x: 1, y: 2, width: 52, height: 92 })"),
            page_ok(nullptr));
  // On X11 the command sets nothing, so no size is refused.
  EXPECT_EQ(ask("hud", "window.__QUENZAR__.invoke('overlay_place', { x: 1, y: 2, width: 0, height: 92 })"),
            page_ok(nullptr));
  EXPECT_EQ(ask("hud", "window.__QUENZAR__.invoke('overlay_place', { x: 'left' })"),
            page_err("command overlay_place: argument x must be an integer"));
}

// On X11 the program places nothing: each overlay's page puts its window at its place itself
// (the default place on a first start, apart from the others) and remembers it.
TEST(OverlaysInTheProgram, OnX11EachPagePlacesItsOwnWindow) {
  std::set<std::pair<int, int>> places;
  for (const std::string label : {"hud", "pill", "notification"}) {
    const auto asked =
        ask(label, "import('/overlay-placement.js').then((m) => m.defaultPosition('" + label + "', window.screen))");
    ASSERT_TRUE(asked && asked->contains("ok") && (*asked)["ok"].contains("x")) << label;
    const json want = (*asked)["ok"];
    EXPECT_TRUE(g_page.shows(label, "JSON.parse(localStorage.getItem('quenzar.overlay." + label + "'))", want, 30s))
        << label;
    const auto [x, y] = quenzar::test::run_on_main([&] {
      int wx = -1, wy = -1;
      gtk_window_get_position(g_page.app().window(label), &wx, &wy);
      return std::pair(wx, wy);
    });
    EXPECT_EQ(json({{"x", x}, {"y", y}}), want) << label;
    places.emplace(x, y);
  }
  EXPECT_EQ(places.size(), 3u);
}

// The page's own view of what arrived: the object as the page parsed it, written out again in the
// order of its members.
TEST(OverlaysInTheProgram, AnswersAndEventsKeepTheirKeyOrderOnTheWire) {
  EXPECT_EQ(ask("main", "window.__QUENZAR__.invoke('overlay_support', {}).then((v) => JSON.stringify(v))"),
            page_ok(R"({"backend":"toplevel","wayland":false,"gnome":true})"));

  const struct {
    const char* event;
    quenzar::fw::ordered_json payload;
    const char* text;
  } cases[] = {
      {"meeting-app-detected",
       quenzar::detection::to_json(
           quenzar::detection::MeetingApp{"Google Meet", "chrome", 42, "https://meet.google.com/abc-defg-hij"}),
       R"({"app":"Google Meet","bundle_id":"chrome","pid":42,"url":"https://meet.google.com/abc-defg-hij"})"},
      {"audio_event",
       quenzar::audio::audio_event_value(
           quenzar::audio::ev::Live{"hi", quenzar::audio::Source::Speaker, std::nullopt, 0.5f, 1200}),
       R"({"kind":"live","text":"hi","source":"speaker","speaker":null,"confidence":0.5,"start_ms":1200})"},
  };
  for (const auto& c : cases) {
    const std::string slot = std::string("window.__e2e_") + (c.event[0] == 'm' ? "app" : "audio");
    ASSERT_EQ(ask("main", "window.__QUENZAR__.listen('" + std::string(c.event) + "', ({ payload }) => { " + slot +
                              " = JSON.stringify(payload); }).then(() => true)"),
              page_ok(true))
        << c.event;
    g_page.app().emit(c.event, c.payload);
    EXPECT_TRUE(g_page.shows("main", slot + " ?? null", c.text, 30s)) << c.event;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  char* program[] = {argv[0], nullptr};
  quenzar::shell::run_app(1, program, [](quenzar::fw::App& app) { g_page.attach_and_run_tests(app); });
}
