// The capture panel's microphone controls in the shipped program, driven like a user drives them,
// against the pulse-session rig (nested in an xvfb-session): the picker offers ALSA's input
// devices, a muted default input shows a warning whose "Unmute" button unmutes it for real, the
// sound settings button starts the settings program, and the recording option names its folder.
//
// The program's main loop owns the main thread; the tests run on a thread of their own.
#include "apps/desktop/shell/run_app.hpp"
#include "platform/webview/app.hpp"
#include "tests/rigs/run_on_main.hpp"
#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

quenzar::fw::App* g_app = nullptr;
std::filesystem::path g_fake_bin;  // holds the fake settings program

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  auto* answer = static_cast<std::promise<std::optional<std::string>>*>(data);
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  std::optional<std::string> text;
  if (value && jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s;
    g_free(s);
  }
  if (value) g_object_unref(value);
  answer->set_value(std::move(text));
  delete answer;
}

// The JSON value of `expression` in the main window's page; nothing while the page cannot answer.
std::optional<json> page_value(const std::string& expression) {
  auto* answer = new std::promise<std::optional<std::string>>();
  auto future = answer->get_future();
  const std::string script =
      "JSON.stringify((() => { try { return (" + expression + "); } catch { return null; } })())";
  const bool sent = quenzar::test::run_on_main([&] {
    GtkWindow* window = g_app->window("main");
    GtkWidget* view = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
    if (!view || !WEBKIT_IS_WEB_VIEW(view)) return false;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, on_evaluated, answer);
    return true;
  });
  if (!sent) {
    delete answer;
    return std::nullopt;
  }
  if (future.wait_for(2s) != std::future_status::ready) return std::nullopt;  // the promise is left to the page
  auto text = future.get();
  if (!text) return std::nullopt;
  return json::parse(*text, nullptr, false);
}

// Polls until the page's `expression` equals `want`; the last value seen otherwise.
testing::AssertionResult page_reaches(const std::string& expression, const json& want,
                                      std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<json> seen;
  do {
    seen = page_value(expression);
    if (seen == want) return testing::AssertionSuccess();
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return testing::AssertionFailure() << expression << " is " << (seen ? seen->dump() : "<no answer>") << ", not "
                                     << want.dump();
}

const char* kOptions = "[...document.getElementById('capture-mic-device').options].map((o) => o.textContent)";

TEST(MicrophonePage, PickerOffersTheInputDevices) {
  // The first test also waits for the page itself, which a loaded machine loads slowly.
  ASSERT_TRUE(page_reaches(kOptions + std::string(".includes('pulse')"), true, 60s));
  auto options = page_value(kOptions);
  ASSERT_TRUE(options);
  EXPECT_EQ((*options)[0], "Default input");
  EXPECT_TRUE(page_reaches(kOptions + std::string(".includes('default')"), true));
}

TEST(MicrophonePage, MutedInputWarnsAndUnmuteButtonUnmutesIt) {
  const std::string warning_shown = "!document.getElementById('microphone-muted').hidden";
  ASSERT_EQ(std::system("pactl set-source-mute fakemic 1"), 0);
  // Coming back to the window makes the page look again.
  page_value("window.dispatchEvent(new Event('focus'))");
  ASSERT_TRUE(page_reaches(warning_shown, true));

  page_value("document.getElementById('microphone-unmute').click()");
  EXPECT_TRUE(page_reaches(warning_shown, false));
  EXPECT_EQ(quenzar::test::command_output("pactl get-source-mute fakemic"), "Mute: no\n");
}

TEST(MicrophonePage, SoundSettingsButtonStartsTheSettingsProgram) {
  ASSERT_TRUE(page_reaches("!document.querySelector('.microphone-settings').hidden", true));
  page_value("document.getElementById('microphone-settings').click()");
  const auto args = g_fake_bin / "args";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (quenzar::test::read_file(args).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(quenzar::test::read_file(args), "--tab=4\n");
}

TEST(MicrophonePage, RecordingOptionNamesItsFolder) {
  page_value(
      "(() => { const r = document.getElementById('capture-record'); r.checked = true; "
      "r.dispatchEvent(new Event('change')); })()");
  EXPECT_TRUE(page_reaches("document.getElementById('capture-record-folder').textContent",
                           "Saved in " + g_app->paths().app_log_dir));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("QUENZAR_PULSE_SESSION_DIR")) {
    std::fprintf(stderr, "run inside tests/rigs/pulse-session\n");
    return 1;
  }
  // The only sound settings program on PATH: a fake mixer that writes down its arguments.
  g_fake_bin = std::filesystem::path(std::getenv("QUENZAR_PULSE_SESSION_DIR")) / "fake-bin";
  quenzar::test::write_script(g_fake_bin / "pavucontrol", "echo \"$@\" > '" + (g_fake_bin / "args").string() + "'");
  setenv("PATH", (g_fake_bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  unsetenv("XDG_CURRENT_DESKTOP");
  char* program[] = {argv[0], nullptr};
  quenzar::shell::run_app(1, program, [](quenzar::fw::App& app) {
    g_app = &app;
    std::thread([&app] { app.exit(RUN_ALL_TESTS()); }).detach();
  });
}
