// The microphone's streaming loop, fed through its inner channels as the device callbacks would.
#include "apps/desktop/audio/mic.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace quenzar::audio {
namespace {

// Drives the streaming loop and the capture thread body on real threads over in-memory channels,
// so no audio device is needed. Rig starts process_mic_stream with std::async; a test feeds it
// sample blocks, reads the frames that come out, ends the loop through a channel and takes its
// Status from the future. FakeInput and ThreadRig go one layer up: run_mic_capture opens the fake
// device, and the test plays the device through the callbacks it was given while it watches the
// event channel. Waits for frames and events have a five-second limit, so a missing one fails a
// check instead of hanging there.
CapturedFrame block(std::size_t n, std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
  return CapturedFrame{std::vector<float>(n, 0.1f), at};
}

struct Rig {
  std::pair<Sender<CapturedFrame>, Receiver<CapturedFrame>> frames = make_bounded<CapturedFrame>(64);
  std::pair<Sender<Unit>, Receiver<Unit>> stop = make_bounded<Unit>(1);
  std::pair<Sender<CapturedFrame>, Receiver<CapturedFrame>> buffers = make_bounded<CapturedFrame>(32);
  std::pair<Sender<std::string>, Receiver<std::string>> errors = make_bounded<std::string>(1);

  // The task uses the Rig's channels through `this` and borrows `conv`, so both must outlive the
  // future. std::launch::async matters: a deferred task would not start before get(), and a test
  // that reads frames first would wait in vain.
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
      // A timeout or a closed channel gives a short list, which then fails the caller's
      // comparison.
      if (r.status != RecvStatus::Value) break;
      out.push_back(r.value->samples.size());
    }
    return out;
  }
};

TEST(MicStream, SixteenKilohertzPassesInChunksOf320AndStopsQuietly) {
  Rig rig;
  auto done = rig.run(320, nullptr, 16000);
  // Frames cut across block borders: the first one takes three blocks and 20 samples of the
  // fourth.
  for (int i = 0; i < 7; ++i) rig.buffers.first.send(block(100));  // 700 samples
  EXPECT_EQ(rig.frame_sizes(2), (std::vector<std::size_t>{320, 320}));
  rig.stop.first.send(Unit{});
  EXPECT_TRUE(done.get().ok());
  // The loop has returned by now, so an empty channel shows that the remainder was not sent as a
  // short frame.
  EXPECT_EQ(rig.frames.second.try_recv().status, RecvStatus::Empty);  // 60 samples still pending
}

TEST(MicStream, ConvertsFortyEightKilohertzChunksOf960) {
  Rig rig;
  auto conv = Resampler::create(48000, 960);
  ASSERT_TRUE(conv.ok());
  auto done = rig.run(960, &conv.value(), 48000);
  // 48 blocks of 480 are 23,040 samples, or 24 chunks of 960. That is more blocks than the 32 the
  // channel holds, so the count of 24 frames relies on the loop draining it meanwhile.
  for (int i = 0; i < 48; ++i) rig.buffers.first.send(block(480));  // 0.48 s
  auto sizes = rig.frame_sizes(24);
  rig.stop.first.reset();  // a dropped stop sender ends the loop too
  ASSERT_TRUE(done.get().ok());
  ASSERT_EQ(sizes.size(), 24u);
  // 960 samples at 48 kHz are 320 at 16 kHz. The last frame is the one checked, as the converter's
  // delay can shorten early output.
  EXPECT_NEAR(double(sizes.back()), 320.0, 2.0);
}

// Each frame carries the capture time of its first sample: the time of the block that sample came
// in, plus its place there. Blocks handed over late and together keep their own times, and a gap
// between blocks (an overrun, a paused device) shows in the frames' times, also through the
// converter.
TEST(MicStream, FramesCarryTheCaptureTimesOfTheirBlocks) {
  using namespace std::chrono_literals;
  // A fixed origin keeps the expected times exact, whatever the clock says during the run.
  const auto t0 = std::chrono::steady_clock::time_point(1000s);
  // Example with blocks of 240 (15 ms): the second frame starts at sample 320, which is 80 samples
  // (5 ms) into the block dated 15 ms, hence 20 ms. The third starts at sample 640, 160 samples
  // (10 ms) into the block dated 30 ms, hence 40 ms.
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::size_t block;
    std::vector<std::chrono::milliseconds> blocks;  // each block's capture time
    std::vector<std::chrono::microseconds> frames;  // each frame's
  } cases[] = {
      {"blocks in turn", 16000, 160, {0ms, 10ms, 20ms, 30ms, 40ms}, {0us, 20000us}},
      {"blocks that do not end with a frame", 16000, 240, {0ms, 15ms, 30ms, 45ms}, {0us, 20000us, 40000us}},
      {"a pause of 500 ms between blocks", 16000, 320, {0ms, 20ms, 520ms, 540ms}, {0us, 20000us, 520000us, 540000us}},
      {"through the converter", 48000, 960, {0ms, 20ms, 640ms}, {0us, 20000us, 640000us}},
  };
  for (const auto& c : cases) {
    Rig rig;
    std::optional<Resampler> conv;
    // Input at 16 kHz needs no converter and passes null below. `conv` is declared before `done`,
    // so it is destroyed after the future that uses it.
    if (c.rate != 16000) conv.emplace(std::move(Resampler::create(c.rate, chunk_frames(c.rate)).value()));
    auto done = rig.run(chunk_frames(c.rate), conv ? &*conv : nullptr, c.rate);
    for (auto at : c.blocks) rig.buffers.first.send(block(c.block, t0 + at));
    std::vector<std::chrono::microseconds> got;
    while (got.size() < c.frames.size()) {
      auto r = rig.frames.second.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      if (r.status != RecvStatus::Value) break;
      got.push_back(std::chrono::duration_cast<std::chrono::microseconds>(r.value->captured_at - t0));
    }
    rig.stop.first.send(Unit{});
    EXPECT_TRUE(done.get().ok()) << c.name;
    EXPECT_EQ(got, c.frames) << c.name;
  }
}

TEST(MicStream, EndsWithAnErrorOnStreamErrorsAndOnALostDevice) {
  {
    Rig rig;
    auto done = rig.run(320, nullptr, 16000);
    rig.errors.first.offer("device unplugged");
    // No stop was sent, so get() returns only because the loop ends on the error by itself.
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
  // 6,400 samples make 20 full chunks with nobody to take them. The ten blocks fit the buffer
  // channel, so sending them does not depend on the loop.
  for (int i = 0; i < 10; ++i) rig.buffers.first.send(block(640));
  // A timeout means the loop is still running: a closed frame channel must not end it, only the
  // stop below does.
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
  // When set, opening returns this failure and neither stores the callbacks nor marks a stream
  // alive.
  std::optional<MicInputFailure> fail;
  std::uint32_t rate = 16000;
  InputCallbacks callbacks;
  std::shared_ptr<std::atomic<bool>> stream_alive = std::make_shared<std::atomic<bool>>(false);

  // The returned function keeps a pointer to this object, so a FakeInput must outlive the capture
  // thread. The tests declare it before the ThreadRig, whose destructor joins the thread first.
  MicInputOpen open() {
    return [this](const std::optional<std::string>&, InputCallbacks cb) -> MicInputOpened {
      if (fail) return *fail;
      // Written on the capture thread; the test touches the callbacks only after it has received
      // MicOpened.
      callbacks = std::move(cb);
      *stream_alive = true;
      auto alive = stream_alive;
      // The handle owns a dummy int just to have a deleter: releasing the last reference clears
      // the flag, which shows when the device was let go. The deleter holds its own share of the
      // flag.
      return MicInputStream{rate, std::shared_ptr<void>(new int(0), [alive](void* p) {
                              *alive = false;
                              delete static_cast<int*>(p);
                            })};
    };
  }
};

struct ThreadRig {
  std::pair<Sender<CapturedFrame>, Receiver<CapturedFrame>> frames = make_bounded<CapturedFrame>(64);
  std::pair<Sender<MicEvent>, Receiver<MicEvent>> events = make_unbounded<MicEvent>();
  std::pair<Sender<Unit>, Receiver<Unit>> stop = make_bounded<Unit>(1);
  std::thread thread;

  void run(const MicInputOpen& open) {
    thread = std::thread([this, open] {
      // The stop receiver is moved into the thread body, so a rig can run only once.
      run_mic_capture("s1", std::nullopt, frames.first, events.first, std::move(stop.second), open);
    });
  }
  std::optional<MicEvent> next_event() {
    return events.second.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)).value;
  }
  // A thread still joinable at destruction would terminate the program. The stop is sent with
  // offer, and the join is skipped when the test has already joined.
  ~ThreadRig() {
    stop.first.offer(Unit{});
    if (thread.joinable()) thread.join();
  }
};

TEST(MicThread, OpeningFailuresReportMicFailedWithoutMicOpened) {
  struct Case {
    // The second member of the failure says that the device is missing; cases that leave it out
    // expect false.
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
    // This is the first event of the run, so finding MicFailed here also shows that no MicOpened
    // came before it.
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
  // Four blocks of 160 make 640 samples, which are the two frames of 320 read below.
  for (int i = 0; i < 4; ++i) input.callbacks.on_data(block(160));
  for (int i = 0; i < 2; ++i) {
    auto f = rig.frames.second.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_EQ(f.status, RecvStatus::Value);
    EXPECT_EQ(f.value->samples.size(), 320u);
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
