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
  Sender<CapturedFrame> frames;
};

CapturedFrame frame_at(Clock::time_point at, std::size_t n = 320, float v = 0.1f) { return {Samples(n, v), at}; }

// How long `n` samples last at 16 kHz.
Clock::duration samples_time(std::size_t n) { return std::chrono::nanoseconds(static_cast<std::int64_t>(n) * 62'500); }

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
  std::pair<Sender<CapturedFrame>, Receiver<CapturedFrame>> mic_frames = make_bounded<CapturedFrame>(64);
  std::pair<Sender<MicEvent>, Receiver<MicEvent>> mic_events = make_unbounded<MicEvent>();
  std::optional<Sender<CapturedFrame>> first_loopback_tx;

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
    auto [tx, rx] = make_bounded<CapturedFrame>(64);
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
    env.spawn_mic = [this](std::string, Sender<CapturedFrame>, Sender<MicEvent>, std::optional<std::string> device,
                           MicPath) -> Result<CaptureThread> {
      mic_spawns.push_back({device});
      if (mic_spawn_fails) return Error("no").context("spawn mic thread");
      return fake_thread();
    };
    env.spawn_loopback = [this](std::string, Sender<CapturedFrame> frames,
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
  // Frames captured now (the test clock), or at `at`.
  void mic_frame(std::optional<Clock::time_point> at = std::nullopt, std::size_t n = 320, float v = 0.1f) {
    on_mic_frame(s, env, frame_at(at.value_or(t), n, v));
  }
  void loopback_frame(std::optional<Clock::time_point> at = std::nullopt, std::size_t n = 320, float v = 0.5f) {
    on_loopback(s, env, frame_at(at.value_or(t), n, v));
  }
  // What the pipeline does after every turn: the lanes settled, then every chunk that is due cut.
  std::vector<ChunkSamples> cut(bool mic_queued = false, bool loopback_queued = false) {
    settle_lanes(s, env, mic_queued, loopback_queued);
    std::vector<ChunkSamples> out;
    while (chunk_due(s, env.limits, loopback_queued)) out.push_back(take_chunk(s.lanes));
    return out;
  }
  // Where each lane ends on the capture-time line.
  Clock::time_point mic_end() const { return *s.lanes.began + samples_time(s.lanes.mic_samples.size()); }
  Clock::time_point loopback_end() const { return *s.lanes.began + samples_time(s.lanes.loopback_samples.size()); }
};

// The lanes' invariant, as a test sees it: each lane ends within one frame of the capture time
// its last sample was captured at.
void expect_in_step(const Harness& h, Clock::time_point mic_captured_to, Clock::time_point loopback_captured_to,
                    const std::string& name) {
  ASSERT_TRUE(h.s.lanes.began) << name;
  const auto frame = samples_time(kFrameSamples);
  EXPECT_LE(std::chrono::abs(h.mic_end() - mic_captured_to), frame) << name << ": microphone lane";
  EXPECT_LE(std::chrono::abs(h.loopback_end() - loopback_captured_to), frame) << name << ": system-audio lane";
}

TEST(BackOff, DoublesFromFiveSecondsUpToAMinute) {
  for (auto [n, wait] : {std::pair{0u, 5}, {1u, 5}, {2u, 10}, {3u, 20}, {4u, 40}, {5u, 60}, {6u, 60}, {100u, 60}})
    EXPECT_EQ(backoff_wait(n), std::chrono::seconds(wait)) << n;
  const auto t0 = Clock::time_point(50s);
  EXPECT_FALSE(backoff_passed(t0, 1, t0 + 4999ms));  // whole seconds: 4
  EXPECT_TRUE(backoff_passed(t0, 1, t0 + 5s));
  EXPECT_FALSE(backoff_passed(t0, 2, t0 + 9900ms));
  EXPECT_TRUE(backoff_passed(t0, 2, t0 + 10s));
}

// Frames are placed by the moments they were captured, not by when they are served: frames that a
// late thread hands over together follow on; a gap beyond one frame is a pause (or lost frames)
// and becomes silence; a reading's jitter within a frame is no pause; audio for time the lane
// already holds is left out. The same for both lanes.
TEST(Lanes, PlaceFramesByTheirCaptureTimes) {
  struct Frame {
    std::chrono::milliseconds at;
    std::size_t n = 320;
  };
  struct Case {
    const char* name;
    std::vector<Frame> frames;  // after a first frame at 0 ms, all served 300 ms late
    std::size_t size, zeros;    // of the lane afterwards
    std::string line;           // after the lane's name; none when empty
  } cases[] = {
      {"captured in turn", {{20ms}, {40ms}, {60ms}}, 1280, 0, ""},
      {"jitter within a frame", {{35ms}, {50ms}, {60ms}}, 1280, 0, ""},
      {"one frame lost", {{20ms}, {60ms}}, 960, 0, ""},
      {"two frames lost",
       {{20ms}, {80ms}},
       1600,
       640,
       "no audio captured for 40 ms, filled with silence (640 samples)"},
      {"a 0.6 s pause",
       {{20ms}, {640ms}},
       10560,
       9600,
       "no audio captured for 600 ms, filled with silence (9600 samples)"},
      {"a frame for time the lane holds",
       {{20ms}, {40ms}, {0ms}},
       960,
       0,
       "20 ms of audio for time the lane already holds, left out (320 samples)"},
      {"partly for time the lane holds",
       {{20ms}, {10ms, 960}},
       1120,
       0,
       "30 ms of audio for time the lane already holds, left out (480 samples)"},
  };
  for (const auto& c : cases) {
    for (const std::string lane : {"mic", "loopback"}) {
      const std::string name = lane + ", " + c.name;
      Harness h;
      const auto t0 = h.t;
      h.mic_frame(t0);  // the capture begins
      if (lane == "loopback") h.loopback_frame(t0);
      h.t += 300ms;
      for (const Frame& f : c.frames) {
        if (lane == "mic") {
          h.mic_frame(t0 + f.at, f.n);
        } else {
          h.loopback_frame(t0 + f.at, f.n);
        }
      }
      const Samples& samples = lane == "mic" ? h.s.lanes.mic_samples : h.s.lanes.loopback_samples;
      EXPECT_EQ(samples.size(), c.size) << name;
      EXPECT_EQ(static_cast<std::size_t>(std::count(samples.begin(), samples.end(), 0.0f)), c.zeros) << name;
      const auto lines = h.log_lines();
      const auto told = [&](const char* what) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(what) != std::string::npos; });
      };
      if (c.line.empty()) {
        EXPECT_FALSE(told("filled with silence") || told("left out")) << name;
      } else {
        EXPECT_TRUE(h.logged(lane + ": " + c.line)) << name;
      }
      EXPECT_TRUE(h.events.empty()) << name;
    }
  }
}

// The capture begins with the microphone's first audio: system audio from before it is left out,
// system audio that began after it (though served first) is preceded by silence. Until then at most
// `lane_lead` of system audio is held. A microphone that fails before its first frame lets the
// capture begin with the system audio instead.
TEST(Lanes, TheCaptureBeginsWithTheMicrophonesFirstAudio) {
  struct Case {
    const char* name;
    std::chrono::milliseconds loopback_at;  // against the microphone's first frame
    std::size_t loopback_samples;
    bool mic_fails;
    std::size_t kept, zeros;  // of the system-audio lane once the capture began
    std::string line;
  } cases[] = {
      {"system audio 2 s before", -2000ms, 32320, false, 320, 0,
       "mic: first audio 2000 ms after system audio began (32000 samples of it left out)"},
      {"system audio 10 ms before, not worth a line", -10ms, 320, false, 160, 0, ""},
      {"system audio from 100 ms after, served first", 100ms, 320, false, 1920, 1600, ""},
      {"system audio 8 s before", -8000ms, 128320, false, 320, 0,
       "mic: first audio 5980 ms after system audio began (95680 samples of it left out)"},
      {"a microphone that fails before its first frame", -1000ms, 16000, true, 16000, 0, ""},
  };
  for (const auto& c : cases) {
    Harness h;
    const auto t0 = h.t;
    h.loopback_frame(t0 + c.loopback_at, c.loopback_samples);
    EXPECT_FALSE(h.s.lanes.began) << c.name;
    if (c.mic_fails) {
      on_mic_event(h.s, h.env, MicFailed{"no default input device", false});
      settle_lanes(h.s, h.env, false, false);
      EXPECT_EQ(h.s.lanes.began, t0 + c.loopback_at) << c.name;
    } else {
      h.mic_frame(t0);
      EXPECT_EQ(h.s.lanes.began, t0) << c.name;
    }
    const auto& lane = h.s.lanes.loopback_samples;
    EXPECT_EQ(lane.size(), c.kept) << c.name;
    EXPECT_EQ(static_cast<std::size_t>(std::count(lane.begin(), lane.end(), 0.0f)), c.zeros) << c.name;
    if (!c.line.empty()) {
      EXPECT_TRUE(h.logged(c.line)) << c.name;
    }
    const auto loop_end = t0 + c.loopback_at + samples_time(c.loopback_samples);
    // (A failed microphone's lane is silence as far as the system audio goes.)
    expect_in_step(h, c.mic_fails ? loop_end : t0 + 20ms, loop_end, c.name);
  }
}

// A chunk is cut once both lanes hold its span of capture time: a lane that delivers is waited for
// (its late frames keep their times), a lane no device delivers into is silence, and a lane that
// stays further behind than `lane_lead` is not waited for beyond it. Frames waiting in a lane's
// channel are served before that lane is taken for silent.
TEST(ChunkCut, BothLanesGiveTheSameSpanOfCaptureTime) {
  struct Case {
    const char* name;
    int mic_ms, loop_ms;  // audio each lane holds from the capture's beginning
    bool mic_down, mic_waiting, loop_ended, loop_waiting;
    int now_ms;
    std::size_t chunks, mic_zeros, loop_zeros;
  } cases[] = {
      {"both lanes hold a chunk", 100, 100, false, false, false, false, 150, 1, 0, 0},
      {"system audio a frame behind, still delivering", 100, 80, false, false, false, false, 150, 0, 0, 0},
      {"system-audio lane ended", 200, 80, false, false, true, false, 250, 2, 0, 1920},
      {"microphone short of a chunk", 80, 200, false, false, false, false, 250, 0, 0, 0},
      {"system audio not yet delivering", 200, 0, false, false, false, false, 250, 2, 0, 3200},
      {"system audio's first frames waiting", 200, 0, false, false, false, true, 250, 0, 0, 0},
      {"system audio further behind than a lane waits", 6200, 20, false, false, false, false, 6300, 2, 0, 2880},
      {"microphone further behind than a lane waits", 20, 6300, false, false, false, false, 6400, 3, 4480, 0},
      {"microphone down, system audio delivering", 20, 250, true, false, false, false, 300, 2, 2880, 0},
      {"microphone down, its last frames waiting", 20, 250, true, true, false, false, 300, 0, 0, 0},
      {"microphone down, system audio ended", 20, 50, true, false, true, false, 250, 2, 2880, 2400},
      {"microphone down, system audio ended, its last frames waiting", 20, 50, true, false, true, true, 250, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Harness h;
    const auto t0 = h.t;
    h.mic_frame(t0, static_cast<std::size_t>(c.mic_ms) * 16);
    if (c.loop_ms > 0) h.loopback_frame(t0, static_cast<std::size_t>(c.loop_ms) * 16);
    if (c.mic_down) on_mic_event(h.s, h.env, MicFailed{"stream error: gone", false});
    if (c.loop_ended) on_loopback(h.s, h.env, std::nullopt);
    h.t = t0 + std::chrono::milliseconds(c.now_ms);
    const auto chunks = h.cut(c.mic_waiting, c.loop_waiting);
    ASSERT_EQ(chunks.size(), c.chunks) << c.name;
    std::size_t mic_zeros = 0, loop_zeros = 0;
    for (const auto& chunk : chunks) {
      ASSERT_EQ(chunk.mic.size(), kChunk) << c.name;
      ASSERT_EQ(chunk.loop.size(), kChunk) << c.name;
      mic_zeros += static_cast<std::size_t>(std::count(chunk.mic.begin(), chunk.mic.end(), 0.0f));
      loop_zeros += static_cast<std::size_t>(std::count(chunk.loop.begin(), chunk.loop.end(), 0.0f));
    }
    EXPECT_EQ(mic_zeros, c.mic_zeros) << c.name;
    EXPECT_EQ(loop_zeros, c.loop_zeros) << c.name;
    EXPECT_EQ(*h.s.lanes.began, t0 + kChunkTime * static_cast<int>(c.chunks)) << c.name;
  }
}

// The microphone fails while system audio keeps flowing: its lane is silence at the system audio's
// pace until the device reopened after the back-off has opened, and the lanes stay in step
// throughout. Frames of the failed thread are placed by their times like any other.
TEST(MicSupervision, DownMicrophoneIsSilenceUntilItsReopenedDeviceDelivers) {
  Harness h;
  on_mic_event(h.s, h.env, MicOpened{});
  std::size_t chunks = 0;
  auto step = [&](bool mic) {  // 20 ms of capture: system audio, and the microphone's when it delivers
    if (mic) h.mic_frame(h.t);
    h.loopback_frame(h.t);
    h.t += 20ms;
    chunks += h.cut().size();
  };
  for (int i = 0; i < 10; ++i) step(true);
  on_mic_event(h.s, h.env, MicFailed{"stream error: gone", false});
  EXPECT_EQ(h.event_kinds(), std::vector<std::string>{"microphone_failed"});
  EXPECT_EQ(std::get<ev::MicrophoneFailed>(h.events[0]).message, "Microphone capture failed: stream error: gone");
  EXPECT_EQ(h.s.lanes.mic.mode, MicMode::Down);
  EXPECT_FALSE(h.s.lanes.mic.path);
  EXPECT_TRUE(h.s.lanes.mic.thread.has_value());  // left in place until the reopen
  EXPECT_TRUE(h.logged("mic: silent lane at the loopback's pace until a capture starts"));

  // 3 s of system audio: the microphone lane keeps pace with silence. The failed thread's device
  // wakes once and hands over a frame of its moment: it is placed there.
  for (int i = 0; i < 150; ++i) step(i == 70);
  EXPECT_EQ(chunks, 32u);
  EXPECT_EQ(h.loopback_end(), h.t);

  // The route timer's reopen, with the system audio going on.
  for (int i = 0; i < 50; ++i) step(false);
  on_route_probe(h.s, h.env, h.probe_result);  // 4 s after the failure: too early
  EXPECT_TRUE(h.mic_spawns.empty());
  for (int i = 0; i < 50; ++i) step(false);
  on_route_probe(h.s, h.env, h.probe_result);  // 5 s
  ASSERT_EQ(h.mic_spawns.size(), 1u);
  EXPECT_EQ(h.reaped.size(), 1u);  // the failed thread went to the reaper
  EXPECT_EQ(h.s.lanes.mic.mode, MicMode::Live);
  EXPECT_TRUE(h.logged("mic: opening again as alsa after 1 failed attempts (output_route=isolated)"));
  EXPECT_EQ(chunks, 52u);

  // Until the reopened device has opened, the lane's silence stays half a second behind the
  // system audio (the device may be capturing already); its opening adds nothing, and from then
  // on its frames are waited for.
  for (int i = 0; i < 20; ++i) step(false);
  EXPECT_EQ(chunks, 52u);
  const std::size_t mic_before = h.s.lanes.mic_samples.size();
  on_mic_event(h.s, h.env, MicOpened{});
  EXPECT_EQ(h.s.lanes.mic_samples.size(), mic_before);
  for (int i = 0; i < 20; ++i) step(false);
  EXPECT_EQ(chunks, 52u);
  EXPECT_EQ(h.event_kinds(), std::vector<std::string>{"microphone_failed"});
  // Its first frame was captured 60 ms after the lane's silence ends: that gap is silence too.
  h.mic_frame(h.mic_end() + 60ms);
  EXPECT_TRUE(h.logged("mic: reopen gap 60 ms filled with silence (960 samples)"));
  EXPECT_EQ(h.event_kinds(), (std::vector<std::string>{"microphone_failed", "microphone_recovered"}));
  const auto mic_to = h.mic_end();
  h.mic_frame(mic_to);
  EXPECT_EQ(h.event_kinds(), (std::vector<std::string>{"microphone_failed", "microphone_recovered"}));
  expect_in_step(h, mic_to + 20ms, h.t, "reopened");
  // After 30 s of frames the failures are forgotten.
  h.t += 30s;
  h.mic_frame(h.mic_end());
  EXPECT_EQ(h.s.lanes.mic.failures, 0u);
  EXPECT_FALSE(h.s.lanes.mic.failed_at);
}

// A reopened device is waited for from its opening, as at the start: a thread that wakes late and
// hands over its first frames at once keeps them all, at their times, whether or not they were
// already waiting in the channel while system audio was served, and also when the loop hears of
// the opening only after 300 ms more of system audio (the device captured meanwhile). Only the time
// before the opening is silence.
TEST(MicSupervision, AReopenedDeviceThatHandsOverLateKeepsItsFrames) {
  struct Case {
    const char* name;
    bool waiting;                // the device's frames wait in the channel while system audio is served
    Clock::duration heard_late;  // system audio served between the device's start and the loop hearing of it
  } cases[] = {{"frames waiting", true, 0ms},
               {"frames not yet handed over", false, 0ms},
               {"the opening heard 300 ms late", false, 300ms}};
  for (const auto& c : cases) {
    Harness h;
    on_mic_event(h.s, h.env, MicOpened{});
    h.mic_frame(h.t);
    h.loopback_frame(h.t);
    on_mic_event(h.s, h.env, MicFailed{"stream error: gone", false});
    h.tick(5s);
    ASSERT_EQ(h.mic_spawns.size(), 1u) << c.name;
    std::vector<ChunkSamples> chunks;
    auto cut = [&](bool mic_queued) {
      for (auto& chunk : h.cut(mic_queued)) chunks.push_back(std::move(chunk));
    };
    // System audio up to the opening: silence for the microphone.
    const auto opened = h.t;
    h.loopback_frame(h.loopback_end(), static_cast<std::size_t>((opened - h.loopback_end()) / samples_time(1)));
    cut(false);
    for (auto at = opened; at < opened + c.heard_late; at += 20ms) {
      h.loopback_frame(at);
      cut(false);
    }
    on_mic_event(h.s, h.env, MicOpened{});
    // 100 ms of system audio served while the device has captured as much.
    const auto served = opened + c.heard_late;
    for (int i = 0; i < 5; ++i) {
      h.loopback_frame(served + 20ms * i);
      cut(c.waiting);
    }
    for (auto at = opened; at < served + 100ms; at += 20ms) h.mic_frame(at, 320, 0.25f);
    cut(false);
    std::size_t device = 0, silent = 0;
    for (const auto& chunk : chunks) {
      device += static_cast<std::size_t>(std::count(chunk.mic.begin(), chunk.mic.end(), 0.25f));
      silent += static_cast<std::size_t>(std::count(chunk.mic.begin(), chunk.mic.end(), 0.0f));
    }
    EXPECT_EQ(device, static_cast<std::size_t>((served + 100ms - opened) / samples_time(1))) << c.name;
    EXPECT_EQ(silent, 80000u - 320u) << c.name << ": the five seconds before the opening";
    EXPECT_EQ(*h.s.lanes.began, served + 100ms) << c.name;
    EXPECT_FALSE(h.logged("left out")) << c.name;
  }
}

// A failed microphone's time is silence until its reopened device's first frame, however long the
// device was away, also while no system audio flows (the clock keeps the capture's pace then): the
// capture keeps its length.
TEST(MicSupervision, AFailedMicrophonesTimeIsSilenceHoweverLongItWasAway) {
  for (auto away : {6000ms, 9000ms, 15000ms}) {
    const std::string name = std::to_string(away.count()) + " ms";
    Harness h;
    const auto t0 = h.t;
    on_mic_event(h.s, h.env, MicOpened{});
    h.mic_frame(t0);
    h.loopback_frame(t0);
    on_mic_event(h.s, h.env, MicFailed{"stream error: gone", false});
    h.first_loopback_tx.reset();
    on_loopback(h.s, h.env, std::nullopt);  // the whole sound server went away
    h.probe_result = RouteProbe{std::nullopt, OutputRoute::Isolated};
    std::size_t chunks = 0;
    for (auto end = t0 + away - 200ms; h.t < end;) {
      h.t += 20ms;
      if (h.t == t0 + away - 1s) on_route_probe(h.s, h.env, h.probe_result);  // the reopen
      if (lane_watch_due(h.s, h.env.limits, h.t, false, false)) on_lane_watch(h.s, h.env, false, false);
      chunks += h.cut().size();
    }
    ASSERT_EQ(h.mic_spawns.size(), 1u) << name;
    on_mic_event(h.s, h.env, MicOpened{});
    h.t += 200ms;
    h.mic_frame(t0 + away);
    const auto kept = samples_time(chunks * kChunk + h.s.lanes.mic_samples.size());
    EXPECT_LE(std::chrono::abs(kept - (away + 20ms)), samples_time(kFrameSamples)) << name;
    EXPECT_TRUE(h.logged("mic: recovered")) << name;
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
    if (c.frames_before) h.mic_frame();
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

// While the microphone is down its lane is silence at the system audio's pace; when that lane goes
// quiet too (the whole sound server hangs), it is waited for until it counts as failed, and then the
// capture goes on at the clock's pace: a chunk of silence once its span has passed.
TEST(LaneWatch, ADownMicrophoneLaneKeepsTheClockWhenSystemAudioIsQuietToo) {
  Harness h;
  const auto t0 = h.t;
  on_mic_event(h.s, h.env, MicOpened{});
  h.mic_frame(t0);
  h.loopback_frame(t0);
  h.t += 20ms;
  on_mic_event(h.s, h.env, MicFailed{"stream error: gone", false});
  std::size_t chunks = 0;
  auto run = [&](std::chrono::milliseconds span, bool loopback_flows) {
    for (auto end = h.t + span; h.t < end;) {
      if (loopback_flows) h.loopback_frame();
      h.t += 20ms;
      if (lane_watch_due(h.s, h.env.limits, h.t, false, false)) on_lane_watch(h.s, h.env, false, false);
      chunks += h.cut().size();
    }
  };
  run(980ms, true);
  EXPECT_EQ(chunks, 10u) << "the system audio's pace";
  run(3000ms, false);
  EXPECT_EQ(h.event_kinds(), (std::vector<std::string>{"microphone_failed", "loopback_failed"}));
  EXPECT_EQ(chunks, 40u) << "the clock's pace, a chunk once its span has passed";
  EXPECT_EQ(*h.s.lanes.began, t0 + 4000ms);
  EXPECT_EQ(lane_watch_deadline(h.s, h.env.limits), *h.s.lanes.began + kChunkTime);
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
  ASSERT_TRUE(h.loopback_spawns[0].frames.send(frame_at(h.t, 320, 0.2f)));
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
  EXPECT_TRUE(h.loopback_spawns.back().frames.send(frame_at(h.t, 10, 0.0f)));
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
