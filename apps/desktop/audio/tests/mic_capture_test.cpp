// The microphone thread against ALSA's "default" device, which reaches the rig's PulseAudio
// server: its default source "fakemic" plays back whatever goes into the null sink "micfeed".
#include "apps/desktop/audio/mic.hpp"
#include "apps/desktop/audio/tests/pulse_fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quenzar::audio {
namespace {

using namespace std::chrono_literals;
using testing::TonePlayer;

struct MicRig {
  std::pair<Sender<CapturedFrame>, Receiver<CapturedFrame>> frames = make_bounded<CapturedFrame>(64);
  std::pair<Sender<MicEvent>, Receiver<MicEvent>> events = make_unbounded<MicEvent>();
  std::optional<CaptureThread> thread;

  void start(std::optional<std::string> device) {
    auto t = spawn_mic_capture("5e55ion-1234", frames.first, events.first, std::move(device), MicPath::Alsa);
    ASSERT_TRUE(t.ok()) << t.error().full();
    thread.emplace(std::move(t.value()));
  }
  std::optional<MicEvent> next_event(std::chrono::seconds within = 5s) {
    auto r = events.second.recv_until(std::chrono::steady_clock::now() + within);
    if (r.status != RecvStatus::Value) return std::nullopt;
    return std::move(r.value);
  }
  // Samples of the frames that arrive over `span` of wall time.
  std::vector<float> collect(std::chrono::milliseconds span, std::vector<std::size_t>* sizes = nullptr,
                             std::vector<testing::DatedFrame>* dated = nullptr) {
    std::vector<float> all;
    const auto end = std::chrono::steady_clock::now() + span;
    for (;;) {
      auto r = frames.second.recv_until(end);
      if (r.status != RecvStatus::Value) return all;
      if (sizes) sizes->push_back(r.value->samples.size());
      if (dated) dated->push_back({r.value->captured_at, r.value->samples.size(), std::chrono::steady_clock::now()});
      all.insert(all.end(), r.value->samples.begin(), r.value->samples.end());
    }
  }
  ~MicRig() {
    frames.second.close();
    if (thread) stop_and_join(*thread);
  }
};

TEST(MicCapture, ToneIntoTheFakeMicrophoneArrivesAsSixteenKilohertzFrames) {
  TonePlayer tone("micfeed", 440.0, 0.5f, 48000, 20.0);
  MicRig rig;
  rig.start(std::nullopt);
  auto first = rig.next_event();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<MicOpened>(*first)) << std::get<MicFailed>(*first).message;

  // The tone reaches the fake microphone once the player is up; from the first frame on, give
  // the converter half a second to settle.
  ASSERT_TRUE(rig.frames.second.recv_until(std::chrono::steady_clock::now() + 10s).value.has_value());
  rig.collect(500ms);
  std::vector<std::size_t> sizes;
  std::vector<testing::DatedFrame> dated;
  const auto started = std::chrono::steady_clock::now();
  std::vector<float> samples = rig.collect(2000ms, &sizes, &dated);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Each frame is dated by when it was captured: they follow on, each before it arrived.
  bool before_arrival = false;
  const auto step = testing::widest_step(dated, before_arrival);
  std::printf(
      "%zu frames, widest step between their capture times %lld us, the last captured %lld us before it "
      "arrived\n",
      dated.size(), static_cast<long long>(step.count()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::microseconds>(dated.back().arrived - dated.back().captured_at)
              .count()));
  EXPECT_LE(step, 20ms);
  EXPECT_TRUE(before_arrival);

  ASSERT_FALSE(sizes.empty());
  for (std::size_t s : sizes) EXPECT_NEAR(double(s), 320.0, 4.0);
  // Real time in, 16 kHz out (the wall clock only bounds it loosely).
  EXPECT_NEAR(double(samples.size()) / seconds, 16000.0, 1600.0);
  // Amplitude 0.5 on both channels of the fake microphone: down-mixed RMS of 0.354.
  EXPECT_NEAR(testing::rms(samples), 0.5 / std::sqrt(2.0), 0.05);
  // Still 440 Hz after conversion to 16 kHz.
  EXPECT_GT(testing::tone_share(samples, 440.0), 0.8);
  EXPECT_FALSE(rig.events.second.try_recv().value.has_value());  // no MicFailed while streaming
}

TEST(MicCapture, OnlyAnExactlyListedNameOpens) {
  struct Case {
    const char* name;
    bool opens;
  };
  for (Case c : {Case{"pulse", true}, Case{"no-such-mic", false}, Case{"Pulse", false}, Case{"pulse ", false},
                 Case{"pulse:SERVER=x", false}, Case{"hw:0,0", false}}) {
    MicRig rig;
    rig.start(std::string(c.name));
    auto ev = rig.next_event();
    ASSERT_TRUE(ev.has_value()) << c.name;
    if (c.opens) {
      EXPECT_TRUE(std::holds_alternative<MicOpened>(*ev)) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<MicFailed>(*ev)) << c.name;
    const auto& failed = std::get<MicFailed>(*ev);
    EXPECT_EQ(failed.message, std::string("input device '") + c.name + "' not found");
    EXPECT_TRUE(failed.device_missing);
  }
}

TEST(MicCapture, StopBeforeAnyAudioEndsWithOnlyMicOpened) {
  MicRig rig;
  rig.start(std::nullopt);
  auto ev = rig.next_event();
  ASSERT_TRUE(ev && std::holds_alternative<MicOpened>(*ev));
  auto names = testing::thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "quenzar-mic-5e5"), names.end());  // 15 bytes kept
  stop_and_join(*rig.thread);
  rig.thread.reset();
  EXPECT_FALSE(rig.next_event(1s).has_value());
}

// Run by its own rig (it takes the server's clients away): a device that goes away mid-stream
// must reach the pipeline as MicFailed, not as a thread that just ends.
TEST(MicCaptureLoss, ServerGoneReportsMicFailed) {
  TonePlayer tone("micfeed", 440.0, 0.5f, 48000, 20.0);
  MicRig rig;
  rig.start(std::nullopt);
  auto ev = rig.next_event();
  ASSERT_TRUE(ev && std::holds_alternative<MicOpened>(*ev));
  ASSERT_TRUE(rig.frames.second.recv_until(std::chrono::steady_clock::now() + 10s).value.has_value());
  testing::pactl("unload-module module-native-protocol-unix");
  // Keep draining frames as the pipeline would, or the thread waits for room instead.
  ev.reset();
  for (int i = 0; i < 100 && !ev; ++i) {
    rig.collect(50ms);
    ev = rig.next_event(std::chrono::seconds(0));
  }
  ASSERT_TRUE(ev.has_value());
  ASSERT_TRUE(std::holds_alternative<MicFailed>(*ev));
  EXPECT_FALSE(std::get<MicFailed>(*ev).device_missing);
  EXPECT_EQ(std::get<MicFailed>(*ev).message.rfind("stream error: ", 0), 0u) << std::get<MicFailed>(*ev).message;
}

}  // namespace
}  // namespace quenzar::audio
