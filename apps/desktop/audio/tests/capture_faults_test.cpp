// Whole captures as the program wires them, on the rig's real sound server, through what a real
// server does to them: a first buffer that comes seconds after the device opened, a server that
// freezes for a while, a server that hangs while captures come and go.
#include "apps/desktop/audio/audio_wiring.hpp"
#include "apps/desktop/audio/commands.hpp"
#include "platform/log/log.hpp"

#include "apps/desktop/audio/tests/pipeline_rig.hpp"
#include "apps/desktop/audio/tests/pulse_fixtures.hpp"
#include "tests/rigs/pulse_silent_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace quenzar::audio {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

// The program's warnings (every target at WARN and above) in <dir>/hud.log.
struct WarningLog {
  std::filesystem::path dir;
  explicit WarningLog(std::filesystem::path d) : dir(std::move(d)) {
    log::Config config;
    config.file.dir = dir;
    EXPECT_EQ(log::configure(config), std::nullopt);
  }
  std::string text() const { return testing::slurp(dir / "hud.log"); }
};

// A capture of the rig's devices, started and stopped through the audio commands.
struct RigCapture {
  testing::TempDir dir;
  testing::EventLog events;
  testing::FakeRelay relay{dir, "normal"};
  std::shared_ptr<const AudioServices> services = program_audio_services(
      events.emitter(), [d = (dir.path / "logs").string()] { return std::optional<std::string>(d); }, false,
      testing::blocking_executor());
  net::thread_pool pool{2};
  std::shared_ptr<AudioState> state = std::make_shared<AudioState>();

  void start() {
    auto started = testing::start_capture(
        pool, state, testing::relay_capture_config(relay, "rig-capture", dir.path / "capture.wav"), services);
    ASSERT_TRUE(started.ok()) << started.error().full();
  }
  void stop() {
    testing::stop_capture(pool, state);
    ASSERT_TRUE(events.wait_for(R"("kind":"stopped")"));
  }
  std::string meeting_log() const {
    std::string all;
    for (auto& entry : std::filesystem::directory_iterator(dir.path / "logs")) all += testing::slurp(entry.path());
    return all;
  }
  ~RigCapture() { pool.join(); }
};

// The rig's server delivers a microphone's first buffer about two seconds after the device opened.
// The first statistics window and the first rate check still read a steady stream.
TEST(CaptureStart, TheFirstSecondsReadAsNeitherDriftNorDropout) {
  testing::TempDir logs;
  WarningLog warnings(logs.path);
  testing::TonePlayer mic_tone("micfeed", 440.0, 0.3f, 48000, 20.0);
  RigCapture capture;
  const auto t0 = std::chrono::steady_clock::now();
  capture.start();
  ASSERT_TRUE(capture.events.wait_for(R"("kind":"levels")", 10s));
  std::printf("first chunk %.2f s after the start\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  // One rate check (5 s after the first buffer) and one statistics window (5 s after the first chunk).
  std::this_thread::sleep_for(6500ms);
  capture.stop();

  const std::string program_log = warnings.text();
  EXPECT_EQ(program_log.find("sample rate drift"), std::string::npos) << program_log;
  EXPECT_EQ(program_log.find("possible dropout"), std::string::npos) << program_log;
  const std::string mlog = capture.meeting_log();
  const auto frame = mlog.find("] frame: ");
  ASSERT_NE(frame, std::string::npos) << mlog;
  const std::string line = mlog.substr(frame, mlog.find('\n', frame) - frame);
  std::printf("%s\n", line.c_str());
  EXPECT_GE(std::stod(line.substr(line.find(" fps=") + 5)), 9.0) << line;
}

// Starts that come quickly one after another on a healthy server: each replaces the capture before
// it, whose microphone thread may still be finishing its opening or its closing. The capture that
// stays gets its microphone at once, without a failure.
TEST(CaptureStart, QuickStartsOnAHealthyServerKeepTheMicrophone) {
  testing::TonePlayer mic_tone("micfeed", 440.0, 0.3f, 48000, 20.0);
  RigCapture capture;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(250ms);
    capture.start();
  }
  const std::size_t before = capture.events.all().size();
  // The last capture hears the tone on its microphone lane.
  bool heard = false;
  for (int i = 0; i < 100 && !heard; ++i) {
    std::this_thread::sleep_for(50ms);
    const auto all = capture.events.all();
    for (std::size_t e = before; e < all.size() && !heard; ++e) {
      const auto event = nlohmann::json::parse(all[e]);
      heard = event["kind"] == "levels" && event["mic_db"].is_number() && event["mic_db"].get<double>() > -40.0;
    }
  }
  capture.stop();
  EXPECT_TRUE(heard) << "the microphone of the capture that stayed should deliver within 5 s";
  EXPECT_FALSE(capture.events.wait_for(R"("kind":"microphone_failed")", 0s))
      << capture.events.notable().size() << " notable events, last: " << capture.events.notable().back();
}

// Acts on the rig's server: "stop" (freeze), "continue", "restart".
void server(const std::string& what) {
  const char* control = std::getenv("QUENZAR_PULSE_CONTROL");
  ASSERT_NE(control, nullptr) << "run inside tests/rigs/pulse-session";
  ASSERT_EQ(std::system(("'" + std::string(control) + "' " + what).c_str()), 0) << what;
}

// Seconds of audio in a 16 kHz stereo 16-bit WAV file, as its header says.
double wav_header_seconds(const std::filesystem::path& p) {
  const std::string b = testing::slurp(p);
  if (b.size() < 44) return 0;
  std::uint32_t data = 0;
  for (int i = 3; i >= 0; --i) data = data << 8 | static_cast<std::uint8_t>(b[40 + static_cast<std::size_t>(i)]);
  return data / 64000.0;
}

// The server freezes for eight seconds mid-capture, or is restarted: both lanes go quiet or end.
// The capture reports them as failed, keeps the recording and the stream at the wall clock's
// pace with a silent microphone lane, and recovers both once the server answers again.
TEST(ServerStall, TheLanesFailAndRecoverAndTheCaptureKeepsTheWallClock) {
  struct Case {
    const char* name;
    std::vector<std::string> actions;  // on the server, eight seconds apart
  } cases[] = {
      {"frozen for 8 s", {"stop", "continue"}},
      {"restarted", {"restart"}},
  };
  for (const auto& c : cases) {
    testing::TonePlayer mic_tone("micfeed", 440.0, 0.3f, 48000, 60.0);
    RigCapture capture;
    capture.start();
    ASSERT_TRUE(capture.events.wait_for(R"("kind":"levels")", 10s)) << c.name;
    const auto streaming = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(4s);
    for (std::size_t i = 0; i < c.actions.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(8s);
      server(c.actions[i]);
    }
    const bool recovered = capture.events.wait_for(R"("kind":"microphone_recovered")", 20s) &&
                           capture.events.wait_for(R"("kind":"loopback_recovered")", 20s);
    std::this_thread::sleep_for(2s);
    const double streamed_for = std::chrono::duration<double>(std::chrono::steady_clock::now() - streaming).count();
    capture.stop();

    EXPECT_TRUE(capture.events.wait_for(R"("kind":"microphone_failed")", 0s)) << c.name;
    EXPECT_TRUE(capture.events.wait_for(R"("kind":"loopback_failed")", 0s)) << c.name;
    EXPECT_TRUE(recovered) << c.name;
    EXPECT_NE(capture.meeting_log().find("] mic: capture failed — "), std::string::npos) << capture.meeting_log();
    // The relay heard from the capture all along: no gap much longer than the lanes' bound.
    double widest_gap = 0, last = -1;
    std::size_t frames = 0;
    for (const auto& f : capture.relay.of("binary")) {
      const double t = f["t"].get<double>() / 1000.0;
      if (last >= 0) widest_gap = std::max(widest_gap, t - last);
      last = t;
      ++frames;
    }
    const double recorded = wav_header_seconds(capture.dir.path / "capture.wav");
    std::printf(
        "%s: streamed for %.1f s, %zu frames reached the relay, widest gap %.2f s, the recording holds %.1f s\n",
        c.name, streamed_for, frames, widest_gap, recorded);
    EXPECT_LT(widest_gap, 3.0) << c.name;
    EXPECT_NEAR(recorded, streamed_for, 1.5) << c.name << "\n" << capture.meeting_log();
  }
}

// The default input suspended for a moment mid-capture (as a change of the default input does):
// the microphone comes back and the recording stays as long as the capture.
TEST(ServerStall, ASuspendedMicrophoneLeavesTheRecordingAsLongAsTheCapture) {
  testing::TonePlayer mic_tone("micfeed", 440.0, 0.3f, 48000, 30.0);
  testing::TonePlayer spk_tone("spk", 660.0, 0.3f, 48000, 30.0);
  RigCapture capture;
  capture.start();
  ASSERT_TRUE(capture.events.wait_for(R"("kind":"levels")", 10s));
  const auto streaming = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(std::system("pactl suspend-source fakemic 1"), 0);
  std::this_thread::sleep_for(1200ms);
  ASSERT_EQ(std::system("pactl suspend-source fakemic 0"), 0);
  std::this_thread::sleep_for(5s);
  const double streamed_for = std::chrono::duration<double>(std::chrono::steady_clock::now() - streaming).count();
  capture.stop();
  const double recorded = wav_header_seconds(capture.dir.path / "capture.wav");
  std::printf("streamed for %.2f s, the recording holds %.2f s\n", streamed_for, recorded);
  const std::string mlog = capture.meeting_log();
  for (auto at = mlog.find("] mic: "); at != std::string::npos; at = mlog.find("] mic: ", at + 1))
    std::printf("  %s\n", mlog.substr(at + 2, mlog.find('\n', at) - at - 2).c_str());
  EXPECT_NEAR(recorded, streamed_for, 0.5);
}

// The program's microphone thread behind a hand-over the test controls. During a `late` span
// (since `epoch`, once set) its frames are held and then handed over one every 2 ms, keeping their
// capture times, as a thread the machine's load held back catches up. At `fail_at` a thread started
// before that moment stops delivering and reports a stream error, as a device that goes away does;
// a thread started later (the reopen) runs on.
struct MicThrough {
  using Steady = std::chrono::steady_clock;
  struct Span {
    std::chrono::milliseconds at, length;
  };
  std::vector<Span> late;
  std::optional<std::chrono::milliseconds> fail_at;
  std::shared_ptr<std::atomic<Steady::rep>> epoch = std::make_shared<std::atomic<Steady::rep>>(0);
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::thread>> forwarders = std::make_shared<std::vector<std::thread>>();

  void start_now() { *epoch = Steady::now().time_since_epoch().count(); }
  // The forwarders end once their threads have (the capture's end stops them).
  void join() {
    std::lock_guard lock(*mutex);
    for (auto& t : *forwarders) t.join();
    forwarders->clear();
  }

  SpawnMic wrap(SpawnMic real) const {
    MicThrough self = *this;
    return [self, real](const std::string& id, Sender<CapturedFrame> frames, Sender<MicEvent> events,
                        std::optional<std::string> device, MicPath path) -> Result<CaptureThread> {
      auto [tx, rx] = make_bounded<CapturedFrame>(64);
      auto thread = real(id, std::move(tx), events, std::move(device), path);
      if (!thread) return thread;
      const auto started = Steady::now();
      auto forward = [self, started, rx = std::move(rx), frames = std::move(frames),
                      events = std::move(events)]() mutable {
        bool catching_up = false;
        for (;;) {
          const Steady::rep e = *self.epoch;
          if (e != 0) {
            const auto epoch = Steady::time_point(Steady::duration(e));
            const auto since = Steady::now() - epoch;
            if (self.fail_at && started < epoch + *self.fail_at && since >= *self.fail_at) {
              events.send(MicFailed{"stream error: the device went away", false});
              return;
            }
            for (const Span& span : self.late) {
              if (since >= span.at && since < span.at + span.length) {
                std::this_thread::sleep_until(epoch + span.at + span.length);
                catching_up = true;
              }
            }
          }
          if (catching_up) {
            if (rx.size() == 0) catching_up = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          auto r = rx.recv_until(Steady::now() + std::chrono::milliseconds(5));
          if (r.status == RecvStatus::Closed) return;
          if (r.status == RecvStatus::Value && !frames.send(std::move(*r.value))) return;
        }
      };
      std::lock_guard lock(*self.mutex);
      self.forwarders->emplace_back(std::move(forward));
      return thread;
    };
  }
};

// What a microphone does on its own while system audio goes on, on the rig's real devices, with
// the microphone hearing what the loudspeakers play (so the two channels can be lined up): pauses
// (the source suspended), a thread that is late three times and then hands over everything, a
// device that fails and is reopened. The two channels end as far apart as they began, within one
// frame, and the recording is as long as the capture.
TEST(RealMicrophone, BehavioursKeepTheChannelsInStep) {
  struct Case {
    const char* name;
    std::optional<MicThrough::Span> suspended;
    std::vector<MicThrough::Span> late;
    std::optional<std::chrono::milliseconds> fail_at;
    std::chrono::seconds length;  // of streaming; a failed microphone is reopened after its back-off
  } cases[] = {
      {"in step", {}, {}, {}, 5s},
      {"paused 0.6 s", MicThrough::Span{2000ms, 600ms}, {}, {}, 6s},
      {"paused 1.5 s", MicThrough::Span{2000ms, 1500ms}, {}, {}, 7s},
      {"paused 2.6 s", MicThrough::Span{2000ms, 2600ms}, {}, {}, 16s},
      {"late by 300 ms three times", {}, {{1500ms, 300ms}, {2500ms, 300ms}, {3500ms, 300ms}}, {}, 6s},
      {"fails and is reopened", {}, {}, 2000ms, 16s},
  };
  // The default input hears the loudspeakers.
  std::string module;
  if (FILE* out = popen("pactl load-module module-remap-source master=spk.monitor source_name=spkmic", "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, out)) module = buf;
    pclose(out);
  }
  ASSERT_FALSE(module.empty()) << "the source that hears the loudspeakers could not be made";
  module.erase(module.find_last_not_of(" \n") + 1);
  testing::pactl("set-default-source spkmic");
  for (const auto& c : cases) {
    testing::TonePlayer noise("spk", testing::noise(48000 * 40, -20.0f, 4242), 48000);
    MicThrough through;
    through.late = c.late;
    through.fail_at = c.fail_at;
    std::optional<RigCapture> capture;
    capture.emplace();
    auto services = std::make_shared<AudioServices>(*capture->services);
    services->spawn_mic = through.wrap(services->spawn_mic);
    capture->services = services;
    capture->start();
    ASSERT_TRUE(capture->events.wait_for(R"("kind":"levels")", 10s)) << c.name;
    const auto streaming = std::chrono::steady_clock::now();
    through.start_now();
    if (c.suspended) {
      std::this_thread::sleep_until(streaming + c.suspended->at);
      testing::pactl("suspend-source spkmic 1");
      std::this_thread::sleep_for(c.suspended->length);
      testing::pactl("suspend-source spkmic 0");
    }
    std::this_thread::sleep_until(streaming + c.length);
    const double streamed_for = std::chrono::duration<double>(std::chrono::steady_clock::now() - streaming).count();
    capture->stop();
    const std::string mlog = capture->meeting_log();
    const auto [ch0, ch1] = testing::wav_channels(capture->dir.path / "capture.wav");
    capture.reset();
    through.join();

    const double recorded = static_cast<double>(ch0.size()) / 16000.0;
    const auto begin = testing::channel_lag(ch0, ch1, 16000, 8000);
    const auto end = ch0.size() > 16000 ? testing::channel_lag(ch0, ch1, ch0.size() - 16000, 8000) : std::nullopt;
    std::printf("%s: streamed for %.2f s, recorded %.2f s, offset at the start %ld, at the end %ld samples\n", c.name,
                streamed_for, recorded, begin.value_or(-99999), end.value_or(-99999));
    for (auto at = mlog.find("] mic: "); at != std::string::npos; at = mlog.find("] mic: ", at + 1))
      std::printf("  %s\n", mlog.substr(at + 2, mlog.find('\n', at) - at - 2).c_str());
    ASSERT_TRUE(begin && end) << c.name << ": the channels should match\n" << mlog;
    EXPECT_LE(std::abs(*end - *begin), 320) << c.name << "\n" << mlog;
    EXPECT_NEAR(recorded, streamed_for, 0.3) << c.name << "\n" << mlog;
    EXPECT_FALSE(testing::lane_line(mlog, "mic", "the lane already holds")) << c.name << "\n" << mlog;
    // Silence given to the microphone's lane is hard-muted like any quiet microphone; audio that
    // was only late is never silence.
    if (!c.suspended && !c.fail_at) {
      EXPECT_EQ(mlog.find("] mic: hard-muted"), std::string::npos) << c.name << "\n" << mlog;
      EXPECT_FALSE(testing::lane_line(mlog, "mic", "filled with silence")) << c.name << "\n" << mlog;
    }
  }
  testing::pactl("set-default-source fakemic");
  testing::pactl("unload-module " + module);
}

// Threads of this process whose OS name starts with `prefix` ("" for all of them).
std::size_t threads_named(std::string_view prefix) {
  std::size_t n = 0;
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = testing::slurp(task.path() / "comm");
    if (name.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// A microphone thread stuck in the device layer (an open or a close against a server that does
// not answer) is not waited for when its capture ends. Captures started and stopped while the
// server hangs leave at most one such thread beside the running capture's own, and once the
// server answers again (or goes away) what was left ends. The frozen server's backlog (5) also
// holds the route and system-audio connections, so it fills after a couple of opens; a server
// that keeps accepting does not stop them.
TEST(ServerHung, CapturesStoppedMeanwhileLeaveAtMostTwoMicrophoneThreads) {
  struct Case {
    const char* name;
    bool freeze;  // SIGSTOP the rig's server; otherwise a server that accepts and never answers
  } cases[] = {{"frozen server", true}, {"server that accepts and never answers", false}};
  for (const auto& c : cases) {
    testing::TonePlayer mic_tone("micfeed", 440.0, 0.3f, 48000, 60.0);
    {
      RigCapture warm;
      warm.start();
      ASSERT_TRUE(warm.events.wait_for(R"("kind":"levels")", 10s)) << c.name;
      warm.stop();
    }
    const std::size_t before = threads_named("");
    std::optional<testing::SilentServer> silent;
    std::optional<testing::ServerEnv> silent_env;
    {
      RigCapture capture;
      capture.start();
      ASSERT_TRUE(capture.events.wait_for(R"("kind":"levels")", 10s)) << c.name;
      if (c.freeze) {
        server("stop");
      } else {
        silent.emplace();
        silent_env.emplace(silent->address());
      }
      capture.stop();
    }
    std::size_t most_mic = 0;
    for (int i = 0; i < 6; ++i) {
      RigCapture capture;
      capture.start();
      // By now the microphone is not even tried once the stuck threads have had their time to
      // end, and the capture says why (a frozen server's full backlog may refuse the opens before
      // that).
      if (!c.freeze && i == 5) {
        EXPECT_TRUE(capture.events.wait_for(
            "Microphone capture failed: earlier microphone threads are still waiting for the sound server", 5s))
            << c.name;
      } else {
        std::this_thread::sleep_for(1500ms);
      }
      capture.stop();
      most_mic = std::max(most_mic, threads_named("quenzar-mic-"));
    }
    const std::size_t mic = threads_named("quenzar-mic-"), loopback = threads_named("quenzar-loopbac"),
                      extra = threads_named("") - before;
    std::printf("%s: after 7 stopped captures %zu microphone, %zu system-audio, %zu more threads in all\n", c.name, mic,
                loopback, extra);
    if (c.freeze) {
      server("continue");
    } else {
      silent_env.reset();
      silent.reset();
    }
    EXPECT_LE(most_mic, 2u) << c.name;
    EXPECT_EQ(loopback, 0u) << c.name;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (threads_named("") > before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(threads_named(""), before) << c.name;
    // The microphone opens again once the server answers.
    RigCapture after;
    after.start();
    EXPECT_TRUE(after.events.wait_for(R"("kind":"levels")", 10s)) << c.name;
    after.stop();
    EXPECT_FALSE(after.events.wait_for(R"("kind":"microphone_failed")", 0s)) << c.name;
  }
}

}  // namespace
}  // namespace quenzar::audio
