// Lane supervision with fake capture threads, a fake probe and a test clock.
#include "apps/desktop/audio/meeting_log.hpp"
#include "apps/desktop/audio/supervision.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace quenzar::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A capture thread that ends when stopped, optionally taking its time to do so.
CaptureThread fake_thread(std::shared_ptr<std::atomic<bool>> ended = nullptr, std::chrono::milliseconds linger = 0ms) {
  auto [tx, rx] = make_bounded<Unit>(1);
  auto rx_box = std::make_shared<Receiver<Unit>>(std::move(rx));
  auto h = quenzar::base::start_thread({"fake-capture"}, [rx_box, ended, linger](std::stop_token) {
    rx_box->recv();
    std::this_thread::sleep_for(linger);
    if (ended) *ended = true;
  });
  EXPECT_TRUE(h.ok());
  return CaptureThread{std::move(tx), std::move(h.value())};
}

struct MicSpawn {
  std::optional<std::string> device;
};
struct LoopbackSpawn {
  std::optional<std::string> source;
  Sender<Samples> frames;
};

struct Harness {
  Clock::time_point t = Clock::time_point(100000s);
  RouteProbe probe_result;
  std::vector<AudioEvent> events;
  std::vector<MicSpawn> mic_spawns;
  std::vector<LoopbackSpawn> loopback_spawns;
  bool mic_spawn_fails = false, loopback_spawn_fails = false;
  std::vector<CaptureThread> reaped;
  fs::path dir;
  PipelineState s;
  LaneEnv env;
  std::pair<Sender<Samples>, Receiver<Samples>> mic_frames = make_bounded<Samples>(64);
  std::pair<Sender<MicEvent>, Receiver<MicEvent>> mic_events = make_unbounded<MicEvent>();
  std::optional<Sender<Samples>> first_loopback_tx;

  Harness() {
    char tmpl[] = "/tmp/supervision.XXXXXX";
    dir = mkdtemp(tmpl);
    auto log = open_meeting_log(dir.string(), std::chrono::system_clock::now());
    EXPECT_TRUE(log.ok());
    s.outputs.meeting_log.emplace(std::move(log.value()));
    s.lanes.mic.session_id = "sess";
    s.lanes.mic.frames_tx = mic_frames.first;
    s.lanes.mic.events_tx = mic_events.first;
    s.lanes.mic.thread.emplace(fake_thread());
    // A running system-audio thread on "spk.monitor", holding the lane's only sender.
    auto [tx, rx] = make_bounded<Samples>(64);
    s.lanes.loopback.session_id = "sess";
    s.lanes.loopback.source = "spk.monitor";
    s.lanes.loopback.sender = tx.downgrade();
    s.lanes.loopback.thread.emplace(fake_thread());
    first_loopback_tx.emplace(std::move(tx));
    s.lanes.loopback_rx.emplace(std::move(rx));
    s.lanes.route_deadline = t;
    s.lanes.mic.heard_at = s.lanes.loopback.heard_at = t;  // both threads started now
    probe_result = RouteProbe{"spk.monitor", OutputRoute::Isolated};

    env.emit = [this](const AudioEvent& e) { events.push_back(e); };
    env.now = [this] { return t; };
    env.spawn_mic = [this](std::string, Sender<Samples>, Sender<MicEvent>, std::optional<std::string> device,
                           MicPath) -> Result<CaptureThread> {
      mic_spawns.push_back({device});
      if (mic_spawn_fails) return Error("no").context("spawn mic thread");
      return fake_thread();
    };
    env.spawn_loopback = [this](std::string, Sender<Samples> frames,
                                std::optional<std::string> source) -> Result<CaptureThread> {
      if (loopback_spawn_fails) return Error("spawn loopback thread");
      loopback_spawns.push_back({source, std::move(frames)});
      return fake_thread();
    };
    env.reap = [this](CaptureThread th) { reaped.push_back(std::move(th)); };
  }
  ~Harness() {
    for (auto& th : reaped) stop_and_join(th);
    if (s.lanes.mic.thread) stop_and_join(*s.lanes.mic.thread);
    if (s.lanes.loopback.thread) stop_and_join(*s.lanes.loopback.thread);
    fs::remove_all(dir);
  }

  // Meeting-log lines without their elapsed-time prefix.
  std::vector<std::string> log_lines() {
    flush_meeting_log(*s.outputs.meeting_log);
    std::ifstream in(s.outputs.meeting_log->path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      auto space = line.find(' ');
      out.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return out;
  }
  bool logged(const std::string& line) {
    auto lines = log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> event_kinds() {
    std::vector<std::string> out;
    for (auto& e : events) out.emplace_back(audio_event_kind(e));
    return out;
  }
  // The route timer fires `advance` from now: the pipeline probes and hands the answer in.
  void tick(Clock::duration advance) {
    t += advance;
    on_route_probe(s, env, probe_result);
  }
  void loopback_frame(std::size_t n = 320) { on_loopback(s, env, Samples(n, 0.5f)); }
};

TEST(BackOff, DoublesFromFiveSecondsUpToAMinute) {
  for (auto [n, wait] : {std::pair{0u, 5}, {1u, 5}, {2u, 10}, {3u, 20}, {4u, 40}, {5u, 60}, {6u, 60}, {100u, 60}})
    EXPECT_EQ(backoff_wait(n), std::chrono::seconds(wait)) << n;
  const auto t0 = Clock::time_point(50s);
  EXPECT_FALSE(backoff_passed(t0, 1, t0 + 4999ms));  // whole seconds: 4
  EXPECT_TRUE(backoff_passed(t0, 1, t0 + 5s));
  EXPECT_FALSE(backoff_passed(t0, 2, t0 + 9900ms));
  EXPECT_TRUE(backoff_passed(t0, 2, t0 + 10s));
}

TEST(MicSupervision, FirstOpenFillsNoGap) {
  Harness h;
  h.s.lanes.mic.last_frame_at = h.t - 1s;
  h.s.lanes.mic.gap_samples = 500;
  on_mic_event(h.s, h.env, MicOpened{});
  EXPECT_TRUE(h.s.lanes.mic_samples.empty());
  EXPECT_TRUE(h.s.lanes.mic.event_seen);
  EXPECT_TRUE(h.logged("mic: path=alsa"));
}

// The microphone fails while system audio keeps flowing; it is reopened after the back-off.
TEST(MicSupervision, DownMicrophoneGetsASilentLaneAndIsReopenedAfterBackOff) {
  Harness h;
  on_mic_event(h.s, h.env, MicOpened{});
  on_mic_event(h.s, h.env, MicFailed{"stream error: gone", false});
  EXPECT_EQ(h.event_kinds(), std::vector<std::string>{"microphone_failed"});
  EXPECT_EQ(std::get<ev::MicrophoneFailed>(h.events[0]).message, "Microphone capture failed: stream error: gone");
  EXPECT_EQ(h.s.lanes.mic.mode, MicMode::Down);
  EXPECT_FALSE(h.s.lanes.mic.path);
  EXPECT_TRUE(h.s.lanes.mic.thread.has_value());  // left in place until the reopen

  // 3 s of system audio: the microphone lane keeps pace with zeros. The failed thread's device
  // wakes and delivers a few frames before it stops: they add nothing to the lane.
  for (int i = 0; i < 150; ++i) {
    h.t += 20ms;
    h.loopback_frame();
    if (i % 50 == 0) on_mic_frame(h.s, h.env, Samples(320, 0.1f));
  }
  EXPECT_EQ(h.s.lanes.mic_samples.size(), 150u * 320u);
  EXPECT_EQ(h.s.lanes.mic_samples.size(), h.s.lanes.loopback_samples.size());

  h.tick(1s);  // 4 s after the failure: too early
  EXPECT_TRUE(h.mic_spawns.empty());
  h.tick(1s);  // 5 s
  ASSERT_EQ(h.mic_spawns.size(), 1u);
  EXPECT_EQ(h.reaped.size(), 1u);  // the failed thread went to the reaper
  EXPECT_EQ(h.s.lanes.mic.mode, MicMode::Live);
  EXPECT_TRUE(h.logged("mic: opening again as alsa after 1 failed attempts (output_route=isolated)"));

  // System audio that arrived between the last zero fill and the reopen is filled at the open.
  // (The chunk step took what both lanes held.)
  h.s.lanes.mic_samples.clear();
  h.s.lanes.loopback_samples.assign(160, 0.5f);
  h.s.lanes.mic.gap_samples = 160;
  on_mic_event(h.s, h.env, MicOpened{});
  EXPECT_EQ(h.s.lanes.mic_samples.size(), 160u);
  EXPECT_TRUE(h.logged("mic: reopen gap 10 ms filled with silence (160 samples, from the loopback lane)"));

  // The silent lane goes on until the reopened device delivers its first frame.
  h.loopback_frame();
  EXPECT_EQ(h.s.lanes.mic_samples.size(), 480u);
  // System audio served while that first frame already waits in its channel adds no silence: the
  // waiting frame was heard in that time.
  on_loopback(h.s, h.env, Samples(320, 0.5f), /*mic_waiting=*/true);
  on_loopback(h.s, h.env, Samples(320, 0.5f), /*mic_waiting=*/true);
  EXPECT_EQ(h.s.lanes.mic_samples.size(), 480u);
  on_mic_frame(h.s, h.env, Samples(320, 0.1f));
  h.loopback_frame();
  EXPECT_EQ(h.s.lanes.mic_samples.size(), 800u) << "the device's own frames from now on";

  // Its first frame brought the recovery, once.
  on_mic_frame(h.s, h.env, Samples(320, 0.1f));
  EXPECT_EQ(h.event_kinds(), (std::vector<std::string>{"microphone_failed", "microphone_recovered"}));
  // After 30 s of frames the failures are forgotten.
  h.t += 30s;
  on_mic_frame(h.s, h.env, Samples(320, 0.1f));
  EXPECT_EQ(h.s.lanes.mic.failures, 0u);
  EXPECT_FALSE(h.s.lanes.mic.failed_at);
}

// A reopened device whose thread wakes late hands over several frames at once, for moments the
// silent lane already filled while system audio was served: that silence is taken back, so the
// lanes stay in step. Silence for time no frame covers stays.
TEST(MicSupervision, AReopenedDeviceThatHandsOverLateTakesBackTheSilenceItsFramesCover) {
  struct Case {
    int loop_frames;   // system audio served after the open, before the device's first frame
    int burst_frames;  // the device's first run of frames
    std::size_t taken;
  } cases[] = {{3, 3, 960}, {3, 1, 320}, {5, 2, 640}, {0, 2, 0}, {4, 4, 1280}};
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.loop_frames) + " then " + std::to_string(c.burst_frames);
    Harness h;
    on_mic_event(h.s, h.env, MicOpened{});
    on_mic_event(h.s, h.env, MicFailed{"stream error: gone", false});
    h.tick(5s);
    ASSERT_EQ(h.mic_spawns.size(), 1u) << name;
    h.s.lanes.mic_samples.clear();  // the chunk step took what both lanes held
    h.s.lanes.loopback_samples.clear();
    h.s.lanes.mic.gap_samples = 0;
    on_mic_event(h.s, h.env, MicOpened{});
    for (int i = 0; i < c.loop_frames; ++i) h.loopback_frame();
    for (int i = 0; i < c.burst_frames; ++i)
      on_mic_frame(h.s, h.env, Samples(320, 0.1f), /*more_waiting=*/i + 1 < c.burst_frames);
    const auto& lane = h.s.lanes.mic_samples;
    EXPECT_EQ(lane.size(), static_cast<std::size_t>(c.loop_frames + c.burst_frames) * 320 - c.taken) << name;
    EXPECT_EQ(std::count(lane.begin(), lane.end(), 0.1f), c.burst_frames * 320) << name;
    if (c.taken > 0) {
      EXPECT_TRUE(h.logged(
          fmt::format("mic: {} ms of silence taken back, the reopened device's first audio covers it ({} samples)",
                      c.taken / 16, c.taken)))
          << name;
    }
  }
}

TEST(MicSupervision, ReopenGapWithoutSystemAudioIsFilledUpToTwoSeconds) {
  struct Case {
    std::chrono::milliseconds gap;
    std::size_t samples;
    std::string line;
  };
  for (const Case& c : {Case{1500ms, 24000, "mic: reopen gap 1500 ms filled with silence (24000 samples)"},
                        Case{2000ms, 32000, "mic: reopen gap 2000 ms filled with silence (32000 samples)"},
                        Case{2500ms, 0, "mic: reopen gap 2500 ms not filled (over 2000 ms)"}}) {
    Harness h;
    on_mic_event(h.s, h.env, MicOpened{});
    on_mic_frame(h.s, h.env, Samples(320, 0.1f));
    h.s.lanes.mic_samples.clear();
    h.t += c.gap;
    on_mic_event(h.s, h.env, MicOpened{});
    EXPECT_EQ(h.s.lanes.mic_samples.size(), c.samples) << c.line;
    EXPECT_TRUE(h.logged(c.line)) << c.line;
    EXPECT_EQ(h.s.lanes.mic.last_frame_at, h.t);
  }
}

// A live microphone whose device paused while system audio went on comes back with the audio of
// the moment: its lane is padded to the system audio's, once no more of its frames wait. Its first
// audio of the capture instead leaves out the system audio from before it.
TEST(MicSupervision, APausedMicrophoneIsPaddedToTheSystemAudio) {
  struct Case {
    const char* name;
    bool first;             // the microphone's first audio of the capture
    std::size_t loop, mic;  // lane sizes before the frame
    bool more_waiting;
    std::size_t padded, left_out;
  } cases[] = {
      {"in step", false, 640, 320, false, 0, 0},
      {"system audio a frame ahead", false, 960, 320, false, 0, 0},
      {"a 0.6 s pause", false, 9920, 0, false, 9600, 0},
      {"frames still waiting after a stall", false, 9920, 0, true, 0, 0},
      {"system audio behind", false, 0, 3200, false, 0, 0},
      {"first audio 2 s after system audio", true, 32320, 0, false, 0, 32000},
  };
  for (const auto& c : cases) {
    Harness h;
    on_mic_event(h.s, h.env, MicOpened{});
    if (!c.first) on_mic_frame(h.s, h.env, Samples(320, 0.25f));
    h.s.lanes.loopback_samples.assign(c.loop, 0.5f);
    h.s.lanes.mic_samples.assign(c.mic, 0.25f);
    on_mic_frame(h.s, h.env, Samples(320, 0.1f), c.more_waiting);
    ASSERT_EQ(h.s.lanes.mic_samples.size(), c.mic + c.padded + 320) << c.name;
    EXPECT_EQ(std::count(h.s.lanes.mic_samples.begin(), h.s.lanes.mic_samples.end(), 0.0f),
              static_cast<std::ptrdiff_t>(c.padded))
        << c.name;
    EXPECT_EQ(h.s.lanes.mic_samples.back(), 0.1f) << c.name;
    EXPECT_EQ(h.s.lanes.loopback_samples.size(), c.loop - c.left_out) << c.name;
    if (c.padded > 0) {
      EXPECT_TRUE(h.logged(
          fmt::format("mic: {} ms behind system audio, filled with silence ({} samples)", c.padded / 16, c.padded)))
          << c.name;
    }
    if (c.left_out > 0) {
      EXPECT_TRUE(h.logged(fmt::format("mic: first audio {} ms after system audio began ({} samples of it left out)",
                                       c.left_out / 16, c.left_out)))
          << c.name;
    }
    EXPECT_TRUE(h.events.empty()) << c.name;
  }
}

// A chunk waits a little for system audio that comes just after the microphone's, so that the
// two are paired by the moment they were heard; not for a lane that does not flow.
TEST(ChunkDue, WaitsBrieflyForSystemAudioThatFlows) {
  struct Case {
    const char* name;
    std::size_t mic, loop;
    std::chrono::milliseconds since_loop_frame;
    bool loop_frames_seen, lane_open;
    bool due;
  } cases[] = {
      {"microphone short of a chunk", 1599, 3200, 0ms, true, true, false},
      {"both lanes hold a chunk", 1600, 1600, 0ms, true, true, true},
      {"system audio a frame late", 1600, 1280, 20ms, true, true, false},
      {"system audio quiet", 1600, 1280, 150ms, true, true, true},
      {"waited a whole chunk", 3200, 1280, 20ms, true, true, true},
      {"system-audio lane ended", 1600, 1280, 20ms, true, false, true},
      {"no system audio yet", 1600, 0, 20ms, false, true, true},
  };
  for (const auto& c : cases) {
    Harness h;
    h.s.lanes.mic_samples.assign(c.mic, 0.1f);
    h.s.lanes.loopback_samples.assign(c.loop, 0.1f);
    h.s.lanes.loopback.frames_since_start = c.loop_frames_seen;
    h.s.lanes.loopback.heard_at = h.t - c.since_loop_frame;
    if (!c.lane_open) h.s.lanes.loopback_rx.reset();
    EXPECT_EQ(chunk_due(h.s, h.env.limits, h.t), c.due) << c.name;
  }
}

TEST(MicSupervision, FailedReopenWaitsLongerAndAMissingDeviceFallsBackToTheDefault) {
  Harness h;
  h.s.lanes.mic.device = "USB Mic";
  on_mic_event(h.s, h.env, MicFailed{"input device 'USB Mic' not found", true});
  EXPECT_FALSE(h.s.lanes.mic.device);
  h.mic_spawn_fails = true;
  h.tick(5s);
  ASSERT_EQ(h.mic_spawns.size(), 1u);
  EXPECT_EQ(h.mic_spawns[0].device, std::nullopt);  // the default input
  EXPECT_EQ(h.s.lanes.mic.failures, 2u);
  EXPECT_TRUE(h.logged("mic: reopen failed — spawn mic thread: no"));
  h.mic_spawn_fails = false;
  h.tick(9s);
  EXPECT_EQ(h.mic_spawns.size(), 1u);
  h.tick(1s);  // 10 s after the second failure
  EXPECT_EQ(h.mic_spawns.size(), 2u);
  auto lines = h.log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "mic: device 'USB Mic' not found — opening the default input"), 1);
}

// A lane whose thread stays quiet past its bound fails as a killed stream does. A first frame may
// take longer than later ones (devices open slowly), and frames waiting in the channel are not
// quiet (the loop was busy, not the device).
TEST(LaneWatch, AQuietLaneFailsAfterItsBound) {
  struct Case {
    const char* name;
    bool frames_before;
    std::chrono::milliseconds quiet;
    bool queued;
    bool fails;
  } cases[] = {
      {"first frame late, within its bound", false, 4900ms, false, false},
      {"no first frame within 5 s", false, 5000ms, false, true},
      {"quiet for 1.9 s after frames", true, 1900ms, false, false},
      {"quiet for 2 s after frames", true, 2000ms, false, true},
      {"frames waiting in the channel", true, 10000ms, true, false},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.frames_before) on_mic_frame(h.s, h.env, Samples(320, 0.1f));
    h.t += c.quiet;
    h.s.lanes.loopback.heard_at = h.t;  // system audio flows meanwhile
    h.s.lanes.loopback.frames_since_start = true;
    ASSERT_EQ(lane_watch_due(h.s, h.env.limits, h.t, c.queued, false), c.fails) << "microphone, " << c.name;
    on_lane_watch(h.s, h.env, c.queued, false);
    if (c.fails) {
      EXPECT_EQ(h.event_kinds(), std::vector<std::string>{"microphone_failed"}) << c.name;
      EXPECT_EQ(std::get<ev::MicrophoneFailed>(h.events[0]).message,
                fmt::format("Microphone capture failed: no audio from the device for {:.1f} s",
                            std::chrono::duration<double>(c.quiet).count()));
      EXPECT_EQ(h.s.lanes.mic.mode, MicMode::Down) << c.name;
      EXPECT_EQ(h.reaped.size(), 1u) << c.name << ": the quiet thread is stopped at once";
      EXPECT_FALSE(h.s.lanes.mic.thread) << c.name;
    } else {
      EXPECT_TRUE(h.events.empty()) << c.name;
      EXPECT_EQ(h.s.lanes.mic.mode, MicMode::Live) << c.name;
    }
  }
  for (const auto& c : cases) {
    Harness h;
    if (c.frames_before) h.loopback_frame();
    h.t += c.quiet;
    h.s.lanes.mic.heard_at = h.t;  // the microphone delivers meanwhile
    h.s.lanes.mic.frames_since_start = true;
    ASSERT_EQ(lane_watch_due(h.s, h.env.limits, h.t, false, c.queued), c.fails) << "system audio, " << c.name;
    on_lane_watch(h.s, h.env, false, c.queued);
    if (!c.fails) {
      EXPECT_TRUE(h.events.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(h.event_kinds(), std::vector<std::string>{"loopback_failed"}) << c.name;
    EXPECT_FALSE(h.s.lanes.loopback_rx) << c.name;
    EXPECT_EQ(h.reaped.size(), 1u) << c.name;
    // The restart after the back-off opens a new lane, even though the quiet thread may still
    // hold a sender of the old one.
    h.tick(5s);
    ASSERT_EQ(h.loopback_spawns.size(), 1u) << c.name;
    EXPECT_TRUE(h.s.lanes.loopback_rx) << c.name;
    EXPECT_TRUE(h.logged("loopback: capture started on a new lane")) << c.name;
  }
}

// While the microphone is down its lane follows the system audio's pace; when that lane is quiet
// too (the whole sound server hangs), the clock's, so the capture keeps its length.
TEST(LaneWatch, ADownMicrophoneLaneKeepsTheClockWhenSystemAudioIsQuietToo) {
  Harness h;
  on_mic_event(h.s, h.env, MicOpened{});
  h.loopback_frame();
  on_mic_frame(h.s, h.env, Samples(320, 0.1f));
  on_mic_event(h.s, h.env, MicFailed{"stream error: gone", false});
  h.s.lanes.mic_samples.clear();
  auto run = [&](std::chrono::milliseconds span, bool loopback_flows) {
    for (auto end = h.t + span; h.t < end;) {
      h.t += 20ms;
      if (loopback_flows) h.loopback_frame();
      if (lane_watch_due(h.s, h.env.limits, h.t, false, false)) on_lane_watch(h.s, h.env, false, false);
    }
  };
  run(1000ms, true);
  EXPECT_EQ(h.s.lanes.mic_samples.size(), 16000u) << "the system audio's pace";
  run(3000ms, false);
  EXPECT_NEAR(double(h.s.lanes.mic_samples.size()), 64000.0, 3200.0) << "the clock's pace, at most 200 ms behind";
  EXPECT_EQ(h.s.lanes.loopback_samples.size(), 16000u + 320u);
}

TEST(LoopbackSupervision, EndedLaneRestartsAfterBackOffOnANewLane) {
  Harness h;
  h.first_loopback_tx.reset();  // the thread ended and dropped its sender
  on_loopback(h.s, h.env, std::nullopt);
  EXPECT_EQ(h.event_kinds(), std::vector<std::string>{"loopback_failed"});
  EXPECT_EQ(std::get<ev::LoopbackFailed>(h.events[0]).message, "System audio capture failed. Go to System Settings.");
  EXPECT_FALSE(h.s.lanes.loopback_rx);
  EXPECT_EQ(h.s.watchdog.phase, WatchdogPhase::Disarmed);

  h.tick(4s);
  EXPECT_TRUE(h.loopback_spawns.empty());
  h.tick(1s);
  ASSERT_EQ(h.loopback_spawns.size(), 1u);
  EXPECT_EQ(h.loopback_spawns[0].source, "spk.monitor");
  ASSERT_TRUE(h.s.lanes.loopback_rx);
  EXPECT_TRUE(h.logged("loopback: capture started on a new lane"));

  // The new thread's frames reach the new receiver; the first one brings the recovery.
  ASSERT_TRUE(h.loopback_spawns[0].frames.send(Samples(320, 0.2f)));
  auto got = h.s.lanes.loopback_rx->try_recv();
  ASSERT_EQ(got.status, RecvStatus::Value);
  on_loopback(h.s, h.env, got.value);
  EXPECT_EQ(h.event_kinds(), (std::vector<std::string>{"loopback_failed", "loopback_recovered"}));
}

TEST(LoopbackSupervision, FollowsANewOutputAndSwitchesEchoCancellationWithTheRoute) {
  Harness h;
  auto processor = create_audio_processor(false);
  ASSERT_TRUE(processor.ok());
  h.s.processing.processor = std::move(processor.value());

  struct Step {
    const char* monitor;
    OutputRoute route;
    std::vector<std::string> new_events;
    bool aec;
  };
  const Step steps[] = {
      {"laptop.monitor", OutputRoute::Speakers, {"output_route"}, true},
      {"hs.monitor", OutputRoute::Headphones, {"output_route"}, false},
      {"hdmi.monitor", OutputRoute::Isolated, {}, false},  // headphones -> isolated: silent
      {"hdmi.monitor", OutputRoute::Isolated, {}, false},  // unchanged: nothing restarted
      {"laptop.monitor", OutputRoute::Speakers, {"output_route"}, true},
  };
  std::size_t restarts = 0;
  for (const Step& step : steps) {
    const std::size_t events_before = h.events.size();
    const bool monitor_changes = h.s.lanes.loopback.source != step.monitor;
    h.probe_result = RouteProbe{step.monitor, step.route};
    h.tick(5s);
    restarts += monitor_changes;
    ASSERT_EQ(h.loopback_spawns.size(), restarts) << step.monitor;
    EXPECT_EQ(h.loopback_spawns.back().source, step.monitor);
    EXPECT_EQ(h.s.lanes.loopback.source, step.monitor);
    std::vector<std::string> kinds;
    for (std::size_t i = events_before; i < h.events.size(); ++i) kinds.emplace_back(audio_event_kind(h.events[i]));
    EXPECT_EQ(kinds, step.new_events) << step.monitor;
    if (!step.new_events.empty()) {
      EXPECT_EQ(std::get<ev::OutputRoute>(h.events.back()).is_speakers, step.aec);
    }
    EXPECT_EQ(h.s.processing.aec_on, step.aec);
    EXPECT_EQ(h.s.processing.processor.aec_on, step.aec);
    EXPECT_EQ(h.s.processing.echo_meter_route, step.route);
  }
  // A live lane is kept: the restarted threads share the original channel.
  EXPECT_TRUE(h.loopback_spawns.back().frames.send(Samples(10, 0.0f)));
  EXPECT_EQ(h.s.lanes.loopback_rx->try_recv().status, RecvStatus::Value);
  EXPECT_TRUE(h.logged("output_route=speakers aec=true"));
  EXPECT_TRUE(h.logged("output_route=headphones aec=false"));
}

// The real reaper: a capture thread that takes 2 s to end must not hold up the caller.
TEST(Reaper, StopsAndJoinsOffTheCallersThread) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  reap_capture_thread(fake_thread(ended, 2000ms));
  EXPECT_FALSE(*ended);  // the caller is back long before the thread ends
  for (int i = 0; i < 500 && !*ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*ended);  // it was stopped
}

}  // namespace
}  // namespace quenzar::audio
