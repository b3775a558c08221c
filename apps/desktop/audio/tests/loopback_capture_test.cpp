// The system-audio thread against the rig's server: the default sink "spk" runs at 48 kHz.
#include "apps/desktop/audio/loopback/linux.hpp"
#include "apps/desktop/audio/tests/pulse_fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace quenzar::audio {
namespace {

using namespace std::chrono_literals;
using testing::TonePlayer;

struct LoopbackRig {
  std::pair<Sender<CapturedFrame>, Receiver<CapturedFrame>> frames = make_bounded<CapturedFrame>(64);
  std::optional<CaptureThread> thread;

  void start(std::optional<std::string> source) {
    auto t = spawn_loopback("loop-session", frames.first, std::move(source));
    frames.first.reset();  // the thread holds the only sender, as in the pipeline
    ASSERT_TRUE(t.ok()) << t.error().full();
    thread.emplace(std::move(t.value()));
  }
  std::optional<CapturedFrame> next(std::chrono::seconds within = 10s) {
    return frames.second.recv_until(std::chrono::steady_clock::now() + within).value;
  }
  std::vector<float> collect(std::chrono::milliseconds span, std::vector<std::size_t>& sizes) {
    std::vector<float> all;
    const auto end = std::chrono::steady_clock::now() + span;
    for (;;) {
      auto r = frames.second.recv_until(end);
      if (r.status != RecvStatus::Value) return all;
      sizes.push_back(r.value->samples.size());
      all.insert(all.end(), r.value->samples.begin(), r.value->samples.end());
    }
  }
  ~LoopbackRig() {
    if (thread) stop_and_join(*thread);
  }
};

TEST(LoopbackCapture, DefaultMonitorAtFortyEightKilohertzArrivesConverted) {
  TonePlayer tone("spk", 440.0, 0.5f, 48000, 20.0);
  LoopbackRig rig;
  rig.start(std::nullopt);
  // Wait for the tone itself: the monitor delivers quiet frames before the player starts.
  std::optional<CapturedFrame> first;
  for (int i = 0; i < 500 && !(first && testing::rms(first->samples) > 0.1); ++i) first = rig.next();
  ASSERT_TRUE(first.has_value());
  std::vector<std::size_t> sizes;
  rig.collect(300ms, sizes);
  sizes.clear();
  std::vector<float> samples = rig.collect(1500ms, sizes);
  ASSERT_GT(sizes.size(), 20u);
  for (std::size_t s : sizes) EXPECT_NEAR(double(s), 320.0, 4.0);
  EXPECT_NEAR(testing::rms(samples), 0.5 / std::sqrt(2.0), 0.05);
  EXPECT_GT(testing::tone_share(samples, 440.0), 0.8);
}

// Frames are dated by when they were captured, not when they were read: they follow on, also when
// the thread was held up for two seconds (the pipeline took none of its frames) and then hands over
// at once what the server kept meanwhile.
TEST(LoopbackCapture, FramesAreDatedByWhenTheyWereCaptured) {
  TonePlayer tone("spk", 440.0, 0.5f, 48000, 20.0);
  LoopbackRig rig;
  rig.start(std::nullopt);
  ASSERT_TRUE(rig.next().has_value());
  std::vector<testing::DatedFrame> dated;
  auto take = [&](std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    for (;;) {
      auto r = rig.frames.second.recv_until(end);
      if (r.status != RecvStatus::Value) return;
      dated.push_back({r.value->captured_at, r.value->samples.size(), std::chrono::steady_clock::now()});
    }
  };
  take(1000ms);
  const std::size_t before_hold = dated.size();
  std::this_thread::sleep_for(2000ms);
  take(2000ms);
  ASSERT_GT(before_hold, 20u);
  ASSERT_GT(dated.size(), before_hold + 100);
  bool before_arrival = false;
  const auto step = testing::widest_step(dated, before_arrival);
  const auto held = dated[before_hold].arrived - dated[before_hold].captured_at;
  std::printf(
      "widest step between capture times %lld us; the first frame after the hold was captured %lld ms before it "
      "arrived\n",
      static_cast<long long>(step.count()),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(held).count()));
  EXPECT_LE(step, 20ms);
  EXPECT_TRUE(before_arrival);
  EXPECT_GT(held, 1500ms) << "held up, the frames keep the moments they were captured at";
}

TEST(LoopbackCapture, SixteenKilohertzSinkNeedsNoConverter) {
  testing::pactl("load-module module-null-sink sink_name=spk16 rate=16000");
  TonePlayer tone("spk16", 440.0, 0.5f, 16000, 20.0);
  LoopbackRig rig;
  rig.start("spk16.monitor");
  std::vector<std::size_t> sizes;
  std::optional<CapturedFrame> first;
  for (int i = 0; i < 500 && !(first && testing::rms(first->samples) > 0.1); ++i) first = rig.next();
  ASSERT_TRUE(first.has_value());
  std::vector<float> samples = rig.collect(1500ms, sizes);
  ASSERT_GT(sizes.size(), 20u);
  // Unconverted frames are exactly one 20 ms chunk each, from the very first one.
  for (std::size_t s : sizes) EXPECT_EQ(s, 320u);
  EXPECT_EQ(first->samples.size(), 320u);
  EXPECT_GT(testing::tone_share(samples, 440.0), 0.8);
}

TEST(LoopbackCapture, EndsOnAStopValueOnADroppedStopSenderAndWhenThePipelineLeaves) {
  {
    LoopbackRig rig;
    rig.start(std::nullopt);
    ASSERT_TRUE(rig.next().has_value());
    stop_and_join(*rig.thread);
    rig.thread.reset();
    // Frames queued before the stop may still be waiting; after them the channel must report closed.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    auto status = RecvStatus::Value;
    while (status == RecvStatus::Value) status = rig.frames.second.recv_until(deadline).status;
    EXPECT_EQ(status, RecvStatus::Closed);
  }
  {
    // Dropping the stop sender without a value must end the thread too, or a capture whose
    // owner went away would record forever.
    LoopbackRig rig;
    rig.start(std::nullopt);
    ASSERT_TRUE(rig.next().has_value());
    rig.thread->stop_tx.reset();
    rig.thread->handle.join();
    rig.thread.reset();
  }
  {
    TonePlayer tone("spk", 440.0, 0.5f, 48000, 20.0);
    LoopbackRig rig;
    rig.start(std::nullopt);
    ASSERT_TRUE(rig.next().has_value());
    rig.frames.second.close();
    rig.thread->handle.join();  // ends by itself at its next frame
    rig.thread.reset();
  }
}

}  // namespace
}  // namespace quenzar::audio
