// The microphone's streaming loop, fed through its inner channels as the device callbacks would.
#include "apps/desktop/audio/mic.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace quenzar::audio {
namespace {

struct Rig {
  std::pair<Sender<SampleBuffer>, Receiver<SampleBuffer>> frames = make_bounded<SampleBuffer>(64);
  std::pair<Sender<Unit>, Receiver<Unit>> stop = make_bounded<Unit>(1);
  std::pair<Sender<SampleBuffer>, Receiver<SampleBuffer>> buffers = make_bounded<SampleBuffer>(32);
  std::pair<Sender<std::string>, Receiver<std::string>> errors = make_bounded<std::string>(1);

  std::future<Status> run(std::size_t chunk, Resampler* conv, std::uint32_t rate) {
    return std::async(std::launch::async, [this, chunk, conv, rate] {
      return process_mic_stream("s1", frames.first, stop.second, buffers.second, errors.second, chunk, conv, rate);
    });
  }
  // Waits for `n` frames (the loop may take a stop before queued buffers, so tests let the
  // frames arrive first), then checks that no more follow.
  std::vector<std::size_t> frame_sizes(std::size_t n) {
    std::vector<std::size_t> out;
    while (out.size() < n) {
      auto r = frames.second.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      if (r.status != RecvStatus::Value) break;
      out.push_back(r.value->size());
    }
    return out;
  }
};

TEST(MicStream, SixteenKilohertzPassesInChunksOf320AndStopsQuietly) {
  Rig rig;
  auto done = rig.run(320, nullptr, 16000);
  for (int i = 0; i < 7; ++i) rig.buffers.first.send(SampleBuffer(100, 0.1f));  // 700 samples
  EXPECT_EQ(rig.frame_sizes(2), (std::vector<std::size_t>{320, 320}));
  rig.stop.first.send(Unit{});
  EXPECT_TRUE(done.get().ok());
  EXPECT_EQ(rig.frames.second.try_recv().status, RecvStatus::Empty);  // 60 samples still pending
}

TEST(MicStream, ConvertsFortyEightKilohertzChunksOf960) {
  Rig rig;
  auto conv = Resampler::create(48000, 960);
  ASSERT_TRUE(conv.ok());
  auto done = rig.run(960, &conv.value(), 48000);
  for (int i = 0; i < 48; ++i) rig.buffers.first.send(SampleBuffer(480, 0.1f));  // 0.48 s
  auto sizes = rig.frame_sizes(24);
  rig.stop.first.reset();  // a dropped stop sender ends the loop too
  ASSERT_TRUE(done.get().ok());
  ASSERT_EQ(sizes.size(), 24u);
  EXPECT_NEAR(double(sizes.back()), 320.0, 2.0);
}

TEST(MicStream, EndsWithAnErrorOnStreamErrorsAndOnALostDevice) {
  {
    Rig rig;
    auto done = rig.run(320, nullptr, 16000);
    rig.errors.first.offer("device unplugged");
    Status st = done.get();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full(), "stream error: device unplugged");
  }
  {
    // The device side vanishing without a word must not look like a stop.
    Rig rig;
    auto done = rig.run(320, nullptr, 16000);
    rig.buffers.first.reset();
    Status st = done.get();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full(), "stream error: input stream ended");
  }
}

TEST(MicStream, KeepsRunningUntilStoppedWhenThePipelineIsGone) {
  Rig rig;
  auto done = rig.run(320, nullptr, 16000);
  rig.frames.second.close();
  for (int i = 0; i < 10; ++i) rig.buffers.first.send(SampleBuffer(640, 0.1f));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  rig.stop.first.send(Unit{});
  EXPECT_TRUE(done.get().ok());
}

}  // namespace
}  // namespace quenzar::audio

namespace quenzar::audio {
namespace {

// The whole thread body over a stand-in device layer.
struct FakeInput {
  std::optional<MicInputFailure> fail;
  std::uint32_t rate = 16000;
  InputCallbacks callbacks;
  std::shared_ptr<std::atomic<bool>> stream_alive = std::make_shared<std::atomic<bool>>(false);

  MicInputOpen open() {
    return [this](const std::optional<std::string>&, InputCallbacks cb) -> MicInputOpened {
      if (fail) return *fail;
      callbacks = std::move(cb);
      *stream_alive = true;
      auto alive = stream_alive;
      return MicInputStream{rate, std::shared_ptr<void>(new int(0), [alive](void* p) {
                              *alive = false;
                              delete static_cast<int*>(p);
                            })};
    };
  }
};

struct ThreadRig {
  std::pair<Sender<SampleBuffer>, Receiver<SampleBuffer>> frames = make_bounded<SampleBuffer>(64);
  std::pair<Sender<MicEvent>, Receiver<MicEvent>> events = make_unbounded<MicEvent>();
  std::pair<Sender<Unit>, Receiver<Unit>> stop = make_bounded<Unit>(1);
  std::thread thread;

  void run(const MicInputOpen& open) {
    thread = std::thread([this, open] {
      run_mic_capture("s1", std::nullopt, frames.first, events.first, std::move(stop.second), open);
    });
  }
  std::optional<MicEvent> next_event() {
    return events.second.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)).value;
  }
  ~ThreadRig() {
    stop.first.offer(Unit{});
    if (thread.joinable()) thread.join();
  }
};

TEST(MicThread, OpeningFailuresReportMicFailedWithoutMicOpened) {
  struct Case {
    MicInputFailure failure;
    std::string message;
    bool missing;
  };
  for (const Case& c : {
           Case{{Error("Input/output error").context("alsa: start stream")},
                "alsa: start stream: Input/output error",
                false},
           Case{{Error("input device 'USB' not found"), true}, "input device 'USB' not found", true},
           Case{{Error("unsupported sample format: I32")}, "unsupported sample format: I32", false},
       }) {
    FakeInput input;
    input.fail = c.failure;
    ThreadRig rig;
    rig.run(input.open());
    auto ev = rig.next_event();
    ASSERT_TRUE(ev.has_value());
    ASSERT_TRUE(std::holds_alternative<MicFailed>(*ev)) << c.message;
    EXPECT_EQ(std::get<MicFailed>(*ev).message, c.message);
    EXPECT_EQ(std::get<MicFailed>(*ev).device_missing, c.missing);
    rig.thread.join();  // the thread ends by itself after a failure
  }
}

TEST(MicThread, OpensStreamsAndReportsAStreamErrorAfterReleasingTheDevice) {
  FakeInput input;
  ThreadRig rig;
  rig.run(input.open());
  auto ev = rig.next_event();
  ASSERT_TRUE(ev && std::holds_alternative<MicOpened>(*ev));
  for (int i = 0; i < 4; ++i) input.callbacks.on_data(SampleBuffer(160, 0.1f));
  for (int i = 0; i < 2; ++i) {
    auto f = rig.frames.second.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_EQ(f.status, RecvStatus::Value);
    EXPECT_EQ(f.value->size(), 320u);
  }
  input.callbacks.on_error("device unplugged");
  ev = rig.next_event();
  ASSERT_TRUE(ev && std::holds_alternative<MicFailed>(*ev));
  EXPECT_EQ(std::get<MicFailed>(*ev).message, "stream error: device unplugged");
  EXPECT_FALSE(std::get<MicFailed>(*ev).device_missing);
  EXPECT_FALSE(*input.stream_alive);  // dropped before the failure was sent
}

}  // namespace
}  // namespace quenzar::audio
