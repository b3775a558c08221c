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

#include "platform/base/gcc_false_warnings.hpp"
#include "platform/webview/app.hpp"
#include "tests/rigs/run_on_main.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

quenzar::fw::App* g_app = nullptr;
std::mutex g_mutex;
std::condition_variable g_cv;
std::map<std::string, json> g_answers;

bool evaluate_in(const std::string& label, const std::string& script) {
  return quenzar::test::run_on_main([&] {
    GtkWindow* window = g_app->window(label);
    GtkWidget* view = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
    if (!view || !WEBKIT_IS_WEB_VIEW(view)) return false;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return true;
  });
}

// The value of `expression` (a promise is awaited; a rejection comes back as {"rejected": value})
// in the page of `label`, asked again until the page answers or `limit` passes.
std::optional<json> ask(const std::string& label, const std::string& expression,
                        std::chrono::milliseconds limit = 30s) {
  static int asked = 0;
  QUENZAR_GCC_FALSE_RESTRICT_BEGIN
  const std::string key = "q" + std::to_string(++asked);
  QUENZAR_GCC_FALSE_WARNING_END
  const std::string script =
      "if (window.__QUENZAR__ && document.readyState === 'complete') Promise.resolve()"
      ".then(() => (" +
      expression +
      ")).then((v) => v, (e) => ({ rejected: e }))"
      ".then((v) => window.__QUENZAR__.emit('e2e:answer', { key: '" +
      key + "', value: v ?? null }));";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    evaluate_in(label, script);
    std::unique_lock lock(g_mutex);
    if (g_cv.wait_for(lock, 300ms, [&] { return g_answers.count(key) > 0; })) return g_answers[key];
  }
  return std::nullopt;
}

// Waits until the page's expression gives `expected`.
bool page_shows(const std::string& label, const std::string& expression, const json& expected) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ask(label, expression, 5s) == expected) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(OverlaysInTheProgram, X11SetUpTitlesTheOverlays) {
  for (const char* label : {"hud", "pill", "notification"}) {
    const std::string title = quenzar::test::run_on_main([&] {
      GtkWindow* w = g_app->window(label);
      return std::string(w && gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
    });
    EXPECT_EQ(title, std::string("quenzar-") + label);
  }
}

TEST(OverlaysInTheProgram, MainWindowShowsHowOverlaysFloat) {
  EXPECT_TRUE(
      page_shows("main", "document.getElementById('status-overlays').textContent", "Ordinary windows (X11, GNOME)"));
  EXPECT_EQ(ask("main", "window.__QUENZAR__.invoke('overlay_backend', {})"), json("toplevel"));
  EXPECT_EQ(ask("main", "window.__QUENZAR__.invoke('overlay_support', {})"),
            (json{{"backend", "toplevel"}, {"wayland", false}, {"gnome", true}}));
  // No extension to offer on X11.
  EXPECT_EQ(ask("main", "[...document.querySelectorAll('.overlay-controls button')].filter((b) => !b.hidden).length"),
            json(6));
}

TEST(OverlaysInTheProgram, PlaceAnswersThroughTheBridge) {
  EXPECT_EQ(ask("main", "window.__QUENZAR__.invoke('overlay_place', { x: 1, y: 2 })"),
            (json{{"rejected", "not an overlay window: main"}}));
  EXPECT_EQ(ask("pill", "window.__QUENZAR__.invoke('overlay_place', { x: 1, y: 2, width: 52, height: 92 })"),
            json(nullptr));
  // On X11 the command sets nothing, so no size is refused.
  EXPECT_EQ(ask("hud", "window.__QUENZAR__.invoke('overlay_place', { x: 1, y: 2, width: 0, height: 92 })"),
            json(nullptr));
  const auto wrong_type = ask("hud", "window.__QUENZAR__.invoke('overlay_place', { x: 'left' })");
  ASSERT_TRUE(wrong_type && wrong_type->contains("rejected"));
  EXPECT_EQ((*wrong_type)["rejected"], json("command overlay_place: argument x must be an integer"));
}

// On X11 the program places nothing: each overlay's page puts its window at its place itself
// (the default place on a first start, apart from the others) and remembers it.
TEST(OverlaysInTheProgram, OnX11EachPagePlacesItsOwnWindow) {
  std::set<std::pair<int, int>> places;
  for (const std::string label : {"hud", "pill", "notification"}) {
    const auto want =
        ask(label, "import('/overlay-placement.js').then((m) => m.defaultPosition('" + label + "', window.screen))");
    ASSERT_TRUE(want && want->contains("x")) << label;
    EXPECT_TRUE(page_shows(label, "JSON.parse(localStorage.getItem('quenzar.overlay." + label + "'))", *want)) << label;
    const auto [x, y] = quenzar::test::run_on_main([&] {
      int wx = -1, wy = -1;
      gtk_window_get_position(g_app->window(label), &wx, &wy);
      return std::pair(wx, wy);
    });
    EXPECT_EQ(json({{"x", x}, {"y", y}}), *want) << label;
    places.emplace(x, y);
  }
  EXPECT_EQ(places.size(), 3u);
}

// The page's own view of what arrived: the object as the page parsed it, written out again in the
// order of its members.
TEST(OverlaysInTheProgram, AnswersAndEventsKeepTheirKeyOrderOnTheWire) {
  EXPECT_EQ(ask("main", "window.__QUENZAR__.invoke('overlay_support', {}).then((v) => JSON.stringify(v))"),
            json(R"({"backend":"toplevel","wayland":false,"gnome":true})"));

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
              json(true))
        << c.event;
    g_app->emit(c.event, c.payload);
    EXPECT_TRUE(page_shows("main", slot + " ?? null", json(c.text))) << c.event;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  char* program[] = {argv[0], nullptr};
  quenzar::shell::run_app(1, program, [](quenzar::fw::App& app) {
    g_app = &app;
    app.listen("e2e:answer", [](const json& payload) {
      std::lock_guard lock(g_mutex);
      g_answers[payload.value("key", "")] = payload.contains("value") ? payload["value"] : json(nullptr);
      g_cv.notify_all();
    });
    std::thread([&app] { app.exit(RUN_ALL_TESTS()); }).detach();
  });
}
