// The audio commands as the program runs them: rows of the audio module, tasks on a runtime of two
// threads. A command that waits (a relay that never answers, a full control channel during a
// reconnect) must hold no thread, so other commands and tasks go on and the capture keeps streaming.
#include "apps/desktop/audio/audio_wiring.hpp"
#include "apps/desktop/audio/module.hpp"
#include "apps/desktop/audio/tests/pipeline_rig.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/runtime.hpp"
#include "tests/rigs/pulse_silent_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <future>

using namespace quenzar;
using namespace quenzar::audio;
using namespace quenzar::audio::testing;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Runs rows the way the dispatcher does and counts answers.
struct Commands {
  fw::App app{fw::AppSettings{"com.quenzar.audio-module-test", "Test", {}, std::nullopt, {}, 2}};
  core::Module module;
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, int> answered;
  std::vector<core::CommandResult> results;

  explicit Commands(std::shared_ptr<const AudioServices> services) : module(audio::module(std::move(services))) {
    module.build(app);
  }
  void call(const std::string& name, json args = json::object()) {
    const core::CommandRow* row = nullptr;
    for (const auto& r : module.commands)
      if (r.name == name) row = &r;
    ASSERT_NE(row, nullptr) << name;
    core::CommandCall c{name, std::move(args), "main", &app};
    boost::asio::co_spawn(app.runtime().executor(), std::get<core::TaskBody>(row->body)(std::move(c)),
                          [this, name](std::exception_ptr, core::CommandResult r) {
                            std::lock_guard lock(m);
                            ++answered[name];
                            results.push_back(std::move(r));
                            cv.notify_all();
                          });
  }
  int count(const std::string& name) {
    std::lock_guard lock(m);
    return answered[name];
  }
  bool wait(const std::string& name, int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return answered[name] >= n; });
  }
  // A task that has nothing to do with audio: true when it ran within the limit.
  bool unrelated_task_runs(std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    app.runtime().post([done] { done->set_value(); });
    return ran.wait_for(limit) == std::future_status::ready;
  }
};

json start_args(const std::string& url, const TempDir& dir) {
  return {{"config",
           {{"server_url", url},
            {"auth_token", "tok"},
            {"session_id", "s-1"},
            {"record_output_path", (dir.path / "rec.wav").string()}}}};
}

}  // namespace

TEST(AudioModule, StartsStuckOnASilentRelayHoldNoThread) {
  TempDir dir;
  EventLog events;
  FakeRelay stall(dir, "stall");
  auto services = make_services(events, dir);
  services->limits.connect = 4s;
  Commands commands(services);

  for (int i = 0; i < 12; ++i) commands.call("audio_start", start_args(stall.url(), dir));
  commands.call("audio_stop");
  ASSERT_TRUE(commands.wait("audio_stop", 1, 3s)) << "audio_stop waited behind the stuck starts";
  EXPECT_EQ(commands.count("audio_start"), 0) << "the starts should still be waiting on the relay";
  EXPECT_TRUE(commands.unrelated_task_runs(2s));

  // Each start then ends on its own connect limit with the relay's failure.
  ASSERT_TRUE(commands.wait("audio_start", 12, 20s));
  int failures = 0;
  for (const auto& r : commands.results)
    if (auto* e = std::get_if<core::CommandError>(&r)) failures += e->message.find("audio service unavailable") == 0;
  EXPECT_EQ(failures, 12);
}

TEST(AudioModule, ControlsWaitingOutAReconnectHoldNoThreadAndTheCaptureStreamsOn) {
  TempDir dir;
  EventLog events;
  FakeRelay relay(dir, "drop-after:1000");
  auto services = make_services(events, dir);
  services->limits.backoff_unit = 1s;  // a 2 s pause before the second connection
  Commands commands(services);

  commands.call("audio_start", start_args(relay.url(), dir));
  ASSERT_TRUE(commands.wait("audio_start", 1, 10s));
  ASSERT_TRUE(events.wait_for("Reconnecting to audio service (attempt 2/3)", 10s));
  for (int i = 0; i < 3; ++i) commands.call("audio_send_control", {{"message", {{"type", "note"}, {"n", i}}}});

  // The control channel holds one message; the others wait for the loop to read again.
  EXPECT_TRUE(commands.unrelated_task_runs(1s));
  EXPECT_LE(commands.count("audio_send_control"), 1);

  // The second connection streams audio and receives every waiting control message.
  ASSERT_TRUE(events.wait_for("Reconnected to audio service.", 10s));
  ASSERT_TRUE(commands.wait("audio_send_control", 3, 10s));
  for (int i = 0; i < 50 && relay.of("binary", 2).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(relay.of("binary", 2).empty());
  // The notes follow the audio cut while no session ran, which the new session sends first.
  auto notes = [&] {
    int n = 0;
    for (auto& t : relay.of("text")) n += t["data"].get<std::string>().find(R"("type":"note")") != std::string::npos;
    return n;
  };
  for (int i = 0; i < 200 && notes() < 3; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(notes(), 3);

  commands.call("audio_stop");
  ASSERT_TRUE(commands.wait("audio_stop", 1, 5s));
}

// A sound server that accepts and never answers makes ALSA's open of the default device wait
// 30 s inside the microphone thread; the stop must not wait for it.
TEST(AudioModule, StopIsNotHeldByAMicrophoneStuckOnASilentSoundServer) {
  TempDir dir;
  EventLog events;
  FakeRelay relay(dir, "normal");
  SilentServer silent;
  ServerEnv env(silent.address());
  auto services = program_audio_services(
      events.emitter(), [d = (dir.path / "logs").string()] { return std::optional<std::string>(d); }, false,
      quenzar::audio::testing::blocking_executor());
  Commands commands(services);
  commands.call("audio_start", start_args(relay.url(), dir));
  ASSERT_TRUE(commands.wait("audio_start", 1, 15s));
  ASSERT_TRUE(events.wait_for(R"("kind":"started")"));
  std::this_thread::sleep_for(1s);
  commands.call("audio_stop");
  ASSERT_TRUE(commands.wait("audio_stop", 1, 5s));
  EXPECT_TRUE(events.wait_for(R"("kind":"stopped")", 5s)) << "the capture should end while the open still waits";
}
