// The system-audio thread against the rig's server: the default sink "spk" runs at 48 kHz.
#include "apps/desktop/audio/loopback/linux.hpp"
#include "apps/desktop/audio/tests/pulse_fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quenzar::audio {
namespace {

using namespace std::chrono_literals;
using testing::TonePlayer;

struct LoopbackRig {
  std::pair<Sender<SampleBuffer>, Receiver<SampleBuffer>> frames = make_bounded<SampleBuffer>(64);
  std::optional<CaptureThread> thread;

  void start(std::optional<std::string> source) {
    auto t = spawn_loopback("loop-session", frames.first, std::move(source));
    frames.first.reset();  // the thread holds the only sender, as in the pipeline
    ASSERT_TRUE(t.ok()) << t.error().full();
    thread.emplace(std::move(t.value()));
  }
  std::optional<SampleBuffer> next(std::chrono::seconds within = 10s) {
    return frames.second.recv_until(std::chrono::steady_clock::now() + within).value;
  }
  std::vector<float> collect(std::chrono::milliseconds span, std::vector<std::size_t>& sizes) {
    std::vector<float> all;
    const auto end = std::chrono::steady_clock::now() + span;
    for (;;) {
      auto r = frames.second.recv_until(end);
      if (r.status != RecvStatus::Value) return all;
      sizes.push_back(r.value->size());
      all.insert(all.end(), r.value->begin(), r.value->end());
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
  std::optional<SampleBuffer> first;
  for (int i = 0; i < 500 && !(first && testing::rms(*first) > 0.1); ++i) first = rig.next();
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

TEST(LoopbackCapture, SixteenKilohertzSinkNeedsNoConverter) {
  testing::pactl("load-module module-null-sink sink_name=spk16 rate=16000");
  TonePlayer tone("spk16", 440.0, 0.5f, 16000, 20.0);
  LoopbackRig rig;
  rig.start("spk16.monitor");
  std::vector<std::size_t> sizes;
  std::optional<SampleBuffer> first;
  for (int i = 0; i < 500 && !(first && testing::rms(*first) > 0.1); ++i) first = rig.next();
  ASSERT_TRUE(first.has_value());
  std::vector<float> samples = rig.collect(1500ms, sizes);
  ASSERT_GT(sizes.size(), 20u);
  // Unconverted frames are exactly one 20 ms chunk each, from the very first one.
  for (std::size_t s : sizes) EXPECT_EQ(s, 320u);
  EXPECT_EQ(first->size(), 320u);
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
