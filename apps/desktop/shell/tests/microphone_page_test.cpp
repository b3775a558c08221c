// The capture panel's microphone controls in the shipped program, driven like a user drives them,
// against the pulse-session rig (nested in an xvfb-session): the picker offers ALSA's input
// devices, a muted default input shows a warning whose "Unmute" button unmutes it for real, the
// sound settings button starts the settings program, and the recording option names its folder.
//
// The program's main loop owns the main thread; the tests run on a thread of their own.
#include "apps/desktop/shell/run_app.hpp"
#include "platform/webview/app.hpp"
#include "tests/rigs/page_probe.hpp"
#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

quenzar::test::PageProbe g_page;
std::filesystem::path g_fake_bin;  // holds the fake settings program

// Polls until the main window's page gives `want` for `expression`; the last answer otherwise.
testing::AssertionResult page_reaches(const std::string& expression, const json& want,
                                      std::chrono::seconds limit = 20s) {
  return g_page.shows("main", expression, want, limit);
}

// Runs `script` in the main window's page without waiting for it.
void page_do(const std::string& script) { ASSERT_TRUE(g_page.run("main", script)) << "no main window"; }

const char* kOptions = "[...document.getElementById('capture-mic-device').options].map((o) => o.textContent)";

TEST(MicrophonePage, PickerOffersTheInputDevices) {
  // The first test also waits for the page itself, which a loaded machine loads slowly.
  ASSERT_TRUE(page_reaches(kOptions + std::string(".includes('pulse')"), true, 60s));
  auto options = g_page.ask("main", kOptions);
  ASSERT_TRUE(options && options->contains("ok")) << (options ? options->dump() : "no answer");
  EXPECT_EQ((*options)["ok"][0], "Default input");
  EXPECT_TRUE(page_reaches(kOptions + std::string(".includes('default')"), true));
}

TEST(MicrophonePage, MutedInputWarnsAndUnmuteButtonUnmutesIt) {
  const std::string warning_shown = "!document.getElementById('microphone-muted').hidden";
  ASSERT_EQ(std::system("pactl set-source-mute fakemic 1"), 0);
  // Coming back to the window makes the page look again.
  page_do("window.dispatchEvent(new Event('focus'))");
  ASSERT_TRUE(page_reaches(warning_shown, true));

  page_do("document.getElementById('microphone-unmute').click()");
  EXPECT_TRUE(page_reaches(warning_shown, false));
  EXPECT_EQ(quenzar::test::command_output("pactl get-source-mute fakemic"), "Mute: no\n");
}

TEST(MicrophonePage, SoundSettingsButtonStartsTheSettingsProgram) {
  ASSERT_TRUE(page_reaches("!document.querySelector('.microphone-settings').hidden", true));
  page_do("document.getElementById('microphone-settings').click()");
  const auto args = g_fake_bin / "args";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (quenzar::test::read_file(args).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(quenzar::test::read_file(args), "--tab=4\n");
}

TEST(MicrophonePage, RecordingOptionNamesItsFolder) {
  page_do(
      "(() => { const r = document.getElementById('capture-record'); r.checked = true; "
      "r.dispatchEvent(new Event('change')); })()");
  EXPECT_TRUE(page_reaches("document.getElementById('capture-record-folder').textContent",
                           "Saved in " + g_page.app().paths().app_log_dir));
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
  quenzar::shell::run_app(1, program, [](quenzar::fw::App& app) { g_page.attach_and_run_tests(app); });
}
