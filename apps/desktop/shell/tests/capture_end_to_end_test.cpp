// A whole capture in the shipped program: the main window's own page starts and stops it through
// the command bridge, exactly as the capture screen does. Run inside the xvfb-session rig with
// the pulse-session rig nested in it: speech goes into the fake microphone and a 1 kHz tone into
// the speaker sink, and the loopback fake relay records what the program streams.
//
// The program's main loop owns the main thread; the test body runs on a thread of its own and
// ends the program with its verdict.
#include "apps/desktop/shell/run_app.hpp"

#include "apps/desktop/audio/tests/pipeline_rig.hpp"

#include "platform/webview/app.hpp"
#include "tests/rigs/page_probe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <thread>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace quenzar::audio::testing;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

quenzar::test::PageProbe g_page;

// What the page reports back, in the order the page saw it.
class PageReports {
 public:
  void add(const json& report) {
    std::lock_guard lock(m_);
    reports_.push_back(report);
    cv_.notify_all();
  }
  // The first report `what` (with an audio event of `kind`, when given), waiting up to `limit`.
  std::optional<json> wait_for(const std::string& what, const std::string& kind = "",
                               std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(m_);
    std::optional<json> found;
    cv_.wait_for(lock, limit, [&] {
      for (auto& r : reports_)
        if (r.value("what", "") == what && (kind.empty() || r["detail"].value("kind", "") == kind)) {
          found = r;
          return true;
        }
      return false;
    });
    return found;
  }
  void clear() {
    std::lock_guard lock(m_);
    reports_.clear();
  }
  // Kinds of the audio events the page received, by the page's own sequence numbers.
  std::vector<std::string> event_kinds() {
    std::lock_guard lock(m_);
    auto sorted = reports_;
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a["seq"] < b["seq"]; });
    std::vector<std::string> out;
    for (auto& r : sorted)
      if (r["what"] == "audio_event") out.push_back(r["detail"].value("kind", "?"));
    return out;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<json> reports_;
};

PageReports g_reports;

// Runs script in the main window's page without waiting for it; false while that window is absent.
bool evaluate_in_main_page(const std::string& script) { return g_page.run("main", script); }

// Every report goes back through the page's own bridge, numbered in the order the page saw it.
// Level meters are left out: they arrive every tenth of a second and prove nothing here.
constexpr const char* kDriver = R"JS((() => {
  const q = window.__QUENZAR__;
  let seq = 0;
  const report = (what, detail) => q.emit("e2e:report", { seq: seq++, what, detail });
  q.listen("audio_event", ({ payload }) => {
    if (!payload || payload.kind !== "levels") report("audio_event", payload);
  });
  const call = (name, command, args) => q.invoke(command, args).then(
    (value) => report(name, { ok: true, value }),
    (error) => report(name, { ok: false, value: error }));
  window.__e2e = {
    start: (config) => call("start_answer", "audio_start", { config }),
    stop: () => call("stop_answer", "audio_stop", {}),
  };
  report("driver_ready", location.href);
})();)JS";

// True once the driver runs in the main window's page (loaded by the first test that needs it).
bool driver_loaded() {
  static bool loaded = false;
  auto deadline = std::chrono::steady_clock::now() + 40s;
  while (!loaded && std::chrono::steady_clock::now() < deadline) {
    evaluate_in_main_page(
        std::string("if (window.__QUENZAR__ && document.readyState === 'complete' && !window.__e2e) ") + kDriver);
    loaded = g_reports.wait_for("driver_ready", "", 250ms).has_value();
  }
  return loaded;
}

// Waits until the capture panel shows `phase`.
testing::AssertionResult panel_reaches(const std::string& phase, std::chrono::seconds limit) {
  return g_page.shows("main", "document.querySelector('.phase').dataset.phase", phase, limit);
}

// One channel of interleaved 16-bit stereo, cut in blocks of 100 ms (1600 samples at 16 kHz).
struct ChannelSummary {
  int loud_blocks = 0;       // blocks above -40 dBFS RMS
  double tone_fraction = 0;  // share of the loud blocks' energy in the 1 kHz bin
};

ChannelSummary summarize(const std::string& pcm, int channel) {
  constexpr std::size_t kBlock = 1600;
  constexpr double kPi = 3.14159265358979323846;
  const std::size_t frames = pcm.size() / 4;
  ChannelSummary s;
  double loud_energy = 0, tone_energy = 0;
  for (std::size_t start = 0; start + kBlock <= frames; start += kBlock) {
    // Goertzel at bin 100 of 1600: exactly 1 kHz.
    const double coeff = 2 * std::cos(2 * kPi * 100.0 / kBlock);
    double s1 = 0, s2 = 0, energy = 0;
    for (std::size_t i = start; i < start + kBlock; ++i) {
      const std::size_t at = i * 4 + static_cast<std::size_t>(channel) * 2;
      const double x =
          static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[at]) | static_cast<std::uint8_t>(pcm[at + 1]) << 8) /
          32768.0;
      energy += x * x;
      const double s0 = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    if (energy / kBlock < 1e-4) continue;  // -40 dBFS
    ++s.loud_blocks;
    loud_energy += energy;
    tone_energy += 2 * (s1 * s1 + s2 * s2 - coeff * s1 * s2) / kBlock;
  }
  if (loud_energy > 0) s.tone_fraction = tone_energy / loud_energy;
  return s;
}

std::string streamed_pcm(const FakeRelay& relay) {
  std::string pcm;
  for (auto& f : relay.of("binary")) pcm += base64_decode(f["data"]);
  return pcm;
}

// Speech on the microphone's channel and the tone on the system-audio channel, each only there.
bool carries_both(const std::string& pcm) {
  auto mic = summarize(pcm, 0), system = summarize(pcm, 1);
  return mic.loud_blocks >= 10 && mic.tone_fraction < 0.2 && system.loud_blocks >= 10 && system.tone_fraction > 0.8;
}

std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

TEST(ProgramCapture, PageStartsAndStopsACaptureOfMicrophoneAndSystemAudio) {
  ASSERT_NE(std::getenv("QUENZAR_PULSE_SESSION_DIR"), nullptr) << "run inside tests/rigs/pulse-session";
  TempDir dir;
  const auto voice = dir.path / "voice.wav", beep = dir.path / "tone.wav", recording = dir.path / "meeting.wav";
  ASSERT_EQ(std::system(("espeak-ng -w '" + voice.string() +
                         "' 'Good morning everyone, the launch plan is on track and the numbers look fine.' "
                         ">/dev/null 2>&1")
                            .c_str()),
            0);
  ASSERT_EQ(
      std::system(
          ("sox -n -r 48000 -c 1 -b 16 '" + beep.string() + "' synth 3 sine 1000 vol 0.3 >/dev/null 2>&1").c_str()),
      0);
  FakeRelay relay(dir, "normal");

  ASSERT_TRUE(driver_loaded()) << "the main window's page never loaded";
  g_reports.clear();

  json config = {{"server_url", relay.url()},
                 {"auth_token", "tok"},
                 {"session_id", "program-e2e"},
                 {"record_output_path", recording.string()}};
  ASSERT_TRUE(evaluate_in_main_page("window.__e2e.start(" + config.dump() + ");"));
  auto started = g_reports.wait_for("start_answer");
  ASSERT_TRUE(started) << "audio_start never answered";
  ASSERT_TRUE((*started)["detail"]["ok"].get<bool>()) << started->dump();
  ASSERT_TRUE(g_reports.wait_for("audio_event", "started"));

  // Both players at once; the lanes may still be opening on a loaded machine, so play again
  // (bounded) until the relay has heard both signals.
  const std::string play = "timeout 20 paplay --device=micfeed '" + voice.string() +
                           "' & timeout 20 paplay --device=spk '" + beep.string() + "'; wait";
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(std::system(("bash -c \"" + play + "\"").c_str()), 0);
    std::this_thread::sleep_for(300ms);
    if (carries_both(streamed_pcm(relay))) break;
  }

  ASSERT_TRUE(evaluate_in_main_page("window.__e2e.stop();"));
  auto stop_answer = g_reports.wait_for("stop_answer");
  ASSERT_TRUE(stop_answer) << "audio_stop never answered";
  EXPECT_TRUE((*stop_answer)["detail"]["ok"].get<bool>()) << stop_answer->dump();
  auto stopped = g_reports.wait_for("audio_event", "stopped", 15s);
  ASSERT_TRUE(stopped) << "no stopped event reached the page";
  EXPECT_TRUE((*stopped)["detail"]["reason"].is_null()) << stopped->dump();
  ASSERT_TRUE(relay.all_closed()) << "the relay never saw the connection end";
  auto saved = g_reports.wait_for("audio_event", "recording_saved", 0ms);
  ASSERT_TRUE(saved) << "no recording_saved event reached the page";
  EXPECT_EQ((*saved)["detail"]["path"], recording.string());
  auto kinds = g_reports.event_kinds();
  auto at = [&](const std::string& k) { return std::find(kinds.begin(), kinds.end(), k) - kinds.begin(); };
  EXPECT_EQ(at("started"), 0);
  EXPECT_LT(at("recording_saved"), at("stopped")) << "the recording is announced before the end";
  EXPECT_EQ(kinds.back(), "stopped");

  // What the relay received, frame by frame, and what the recording holds.
  auto frames = relay.of("binary");
  ASSERT_GT(frames.size(), 20u);
  for (auto& f : frames) ASSERT_EQ(base64_decode(f["data"]).size(), 6400u) << "100 ms of 16 kHz 16-bit stereo";
  const std::string sent = streamed_pcm(relay);
  const std::string wav = slurp(recording);
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le(wav, 20, 2), 1u) << "PCM";
  EXPECT_EQ(le(wav, 22, 2), 2u) << "channels";
  EXPECT_EQ(le(wav, 24, 4), 16000u) << "rate";
  EXPECT_EQ(le(wav, 34, 2), 16u) << "bits";
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(le(wav, 40, 4), wav.size() - 44) << "the data length is written at the end";
  EXPECT_EQ(le(wav, 4, 4), wav.size() - 8);

  struct Case {
    const char* what;
    std::string pcm;
  };
  for (const auto& c : {Case{"streamed", sent}, Case{"recorded", wav.substr(44)}}) {
    auto mic = summarize(c.pcm, 0), system = summarize(c.pcm, 1);
    std::printf("%s: %zu ms; channel 0: %d loud blocks, tone share %.3f; channel 1: %d loud blocks, tone share %.3f\n",
                c.what, c.pcm.size() / 64, mic.loud_blocks, mic.tone_fraction, system.loud_blocks,
                system.tone_fraction);
    EXPECT_GE(mic.loud_blocks, 10) << c.what << ": the speech should be on channel 0";
    EXPECT_LT(mic.tone_fraction, 0.2) << c.what << ": channel 0 should not carry the system audio's tone";
    EXPECT_GE(system.loud_blocks, 10) << c.what << ": the tone should be on channel 1";
    EXPECT_GT(system.tone_fraction, 0.8) << c.what << ": channel 1 should carry the tone alone";
  }
  // Every streamed frame is recorded. While the microphone is hard-muted the recording keeps its
  // own, quieter copy encoded with fresh dither, so the system audio may differ by the dither only.
  const std::string kept = wav.substr(44);
  ASSERT_EQ(kept.size(), sent.size());
  int widest = 0;
  for (std::size_t i = 2; i + 1 < kept.size(); i += 4) {
    auto sample = [&](const std::string& b) {
      return static_cast<int>(
          static_cast<std::int16_t>(static_cast<std::uint8_t>(b[i]) | static_cast<std::uint8_t>(b[i + 1]) << 8));
    };
    widest = std::max(widest, std::abs(sample(kept) - sample(sent)));
  }
  EXPECT_LE(widest, 2) << "the recording's system audio should be the streamed one, frame for frame";
}

// The same start and stop as a user makes them: typing into the capture form and pressing its buttons.
TEST(ProgramCapture, TheCaptureFormStartsAndStopsACapture) {
  TempDir dir;
  FakeRelay relay(dir, "normal");
  ASSERT_TRUE(driver_loaded()) << "the main window's page never loaded";
  g_reports.clear();

  json fields = {{"capture-server-url", relay.url()}, {"capture-token", "tok"}, {"capture-session", "form-e2e"}};
  ASSERT_TRUE(evaluate_in_main_page("for (const [id, value] of Object.entries(" + fields.dump() +
                                    ")) document.getElementById(id).value = value;"
                                    "document.getElementById('capture-record').checked = false;"
                                    "document.getElementById('capture-start').click();"));
  ASSERT_TRUE(panel_reaches("recording", 20s))
      << g_page.ask("main", "document.querySelector('.form-error').textContent").value_or("no answer").dump();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (relay.of("binary").size() < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_GE(relay.of("binary").size(), 5u) << "the capture the form started should stream";
  auto hello = relay.of("text");
  ASSERT_FALSE(hello.empty());
  EXPECT_NE(hello[0]["data"].get<std::string>().find("form-e2e"), std::string::npos) << hello[0].dump();

  ASSERT_TRUE(evaluate_in_main_page("document.getElementById('capture-stop').click();"));
  ASSERT_TRUE(panel_reaches("stopped", 15s));
  auto stopped = g_reports.wait_for("audio_event", "stopped", 0ms);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE((*stopped)["detail"]["reason"].is_null()) << stopped->dump();
  EXPECT_EQ(g_page.ask("main", "document.querySelector('.phase-detail').textContent"), quenzar::test::page_ok(""));
}

// Ending the program (SIGTERM) during a capture: the exit path stops the capture first, so the
// recording is whole. Run by exit_capture_test.sh, which checks the file after the process ends.
TEST(ProgramCapture, SigtermDuringACaptureKeepsTheRecording) {
  const char* wav = std::getenv("QUENZAR_TEST_EXIT_WAV");
  if (wav == nullptr) GTEST_SKIP() << "run by exit_capture_test.sh";
  TempDir dir;
  FakeRelay relay(dir, "normal");
  ASSERT_TRUE(driver_loaded()) << "the main window's page never loaded";
  json config = {
      {"server_url", relay.url()}, {"auth_token", "tok"}, {"session_id", "sigterm"}, {"record_output_path", wav}};
  ASSERT_TRUE(evaluate_in_main_page("window.__QUENZAR__.invoke('audio_start', {config: " + config.dump() + "});"));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (relay.of("binary").size() < 20 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_GE(relay.of("binary").size(), 20u) << "the capture should stream before the program is ended";
  std::printf("SENT_FRAMES %zu\n", relay.of("binary").size());
  std::fflush(stdout);
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(20s);
  FAIL() << "the program did not end after SIGTERM";
}

// Leaving the program from its page right after the page stopped the capture: the stopped
// capture is still finishing when the exit step runs (the relay answers its close after 800 ms),
// and its recording must still be whole. Run by exit_capture_test.sh, which checks the file after
// the process has ended.
TEST(ProgramCapture, ExitRightAfterStopKeepsTheRecording) {
  const char* wav = std::getenv("QUENZAR_TEST_EXIT_WAV");
  if (wav == nullptr) GTEST_SKIP() << "run by exit_capture_test.sh";
  TempDir dir;
  FakeRelay relay(dir, "slow-close:800");
  ASSERT_TRUE(driver_loaded()) << "the main window's page never loaded";
  json config = {{"server_url", relay.url()},
                 {"auth_token", "tok"},
                 {"session_id", "exit-after-stop"},
                 {"record_output_path", wav}};
  ASSERT_TRUE(evaluate_in_main_page("window.__QUENZAR__.invoke('audio_start', {config: " + config.dump() + "});"));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (relay.of("binary").size() < 20 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_GE(relay.of("binary").size(), 20u) << "the capture should stream before it is stopped";
  std::printf("SENT_FRAMES %zu\n", relay.of("binary").size());
  std::fflush(stdout);
  ASSERT_TRUE(
      evaluate_in_main_page("(async () => { const q = window.__QUENZAR__; await q.invoke('audio_stop', {});"
                            " await q.invoke('plugin:process|exit', {code: 0}); })();"));
  std::this_thread::sleep_for(20s);
  FAIL() << "the program did not end after the page asked it to exit";
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  char* program[] = {argv[0], nullptr};
  quenzar::shell::run_app(1, program, [](quenzar::fw::App& app) {
    app.listen("e2e:report", [](const json& payload) { g_reports.add(payload); });
    g_page.attach_and_run_tests(app);
  });
}
