// The default-input watch and the detector's PulseAudio client against real servers: default
// source switches, a meeting program's virtual microphone without a description, a server that
// is absent and then appears and restarts, and one that never answers.
#include "apps/desktop/detection/input_watch.hpp"
#include "apps/desktop/detection/tests/pulse_rig.hpp"
#include "platform/pulse/pulse_client.hpp"
#include "tests/rigs/pulse_silent_server.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace quenzar;
using namespace quenzar::detection;
using namespace quenzar::detection::testing;
using namespace std::chrono_literals;

namespace {

nlohmann::ordered_json route(const char* name, bool is_virtual) {
  return {{"device_name", name}, {"is_virtual", is_virtual}};
}

// The watch of one running generation on its own thread; stopped and joined with the object.
struct Watch {
  MeetingDetectorState state;
  EventLog routes;
  std::uint64_t generation = 1;
  std::thread thread;
  Watch() {
    state.running = true;
    state.generation = generation;
    thread = std::thread([this] { watch_default_input(state, generation, routes.sink()); });
  }
  void stop() {
    {
      DetectorLock lock(state);
      lock->running = false;
      ++lock->generation;
    }
    state.changed.notify_all();
    if (thread.joinable()) thread.join();
  }
  ~Watch() { stop(); }
};

}  // namespace

TEST(InputWatch, ReportsDefaultInputChanges) {
  add_source("builtin", "Built-in Audio Analog Stereo");
  add_source("ZoomAudioDevice", "");
  add_source("twin1", "Twin Mic");
  add_source("twin2", "Twin Mic");
  pactl({"set-default-source", "builtin"});

  Watch w;
  ASSERT_TRUE(eventually([&] { return w.routes.size() == 1; }));
  EXPECT_EQ(w.routes.payloads_of("audio-route-changed").at(0), route("Built-in Audio Analog Stereo", false));

  pactl({"set-default-source", "ZoomAudioDevice"});  // no description: its name, and it is virtual
  ASSERT_TRUE(eventually([&] { return w.routes.size() == 2; }));
  EXPECT_EQ(w.routes.payloads_of("audio-route-changed").at(1), route("ZoomAudioDevice", true));

  pactl({"set-default-source", "twin1"});
  ASSERT_TRUE(eventually([&] { return w.routes.size() == 3; }));
  EXPECT_EQ(w.routes.payloads_of("audio-route-changed").at(2), route("Twin Mic", false));
  pactl({"set-default-source", "twin2"});  // the same description: nothing to report
  pactl({"set-default-source", "twin1"});
  pactl({"set-default-source", "builtin"});
  ASSERT_TRUE(eventually([&] { return w.routes.size() == 4; }));
  EXPECT_EQ(w.routes.payloads_of("audio-route-changed").at(3), route("Built-in Audio Analog Stereo", false));

  // The watch ends at a stop within its 2-second wait.
  const auto t0 = std::chrono::steady_clock::now();
  w.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  pactl({"set-default-source", "fakemic"});
}

TEST(InputWatch, WaitsForAServerThatAppearsAndFollowsItsRestart) {
  test::TempDir dir;
  const auto socket = dir.path / "native";
  test::ScopedEnv env;
  env.set("PULSE_SERVER", "unix:" + socket.string());

  Watch w;
  std::this_thread::sleep_for(2500ms);  // more than one retry without a server
  EXPECT_EQ(w.routes.size(), 0u);
  {
    PrivateServer server(dir.path / "a", socket);
    ASSERT_TRUE(eventually([&] { return w.routes.size() == 1; }));
    EXPECT_EQ(w.routes.payloads_of("audio-route-changed").at(0), route("Monitor of Null Output", false));
  }
  std::this_thread::sleep_for(500ms);
  PrivateServer again(dir.path / "b", socket);
  // The same default input after the restart is not reported again; a new one is.
  std::this_thread::sleep_for(3000ms);
  EXPECT_EQ(w.routes.size(), 1u);
  {
    test::ScopedEnv to_private;
    to_private.set("PULSE_SERVER", "unix:" + socket.string());
    add_source("other", "Other Mic", "spk.monitor");
    pactl({"set-default-source", "other"});
  }
  ASSERT_TRUE(eventually([&] { return w.routes.size() == 2; }));
  EXPECT_EQ(w.routes.payloads_of("audio-route-changed").at(1), route("Other Mic", false));
}

TEST(PulseClient, ASilentServerCostsBoundedWaits) {
  audio::testing::SilentServer silent;
  test::ScopedEnv env;
  env.set("PULSE_SERVER", silent.address());
  pulse::PulseClient client{"test", true, std::nullopt};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(pulse::query_default_input(client).has_value());
  EXPECT_FALSE(pulse::list_recording_streams(client).has_value());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 5s);  // two connection attempts of at most 2 s each
  EXPECT_FALSE(client.connection.has_value());
}

TEST(PulseClient, RunPulseIterationRefusesLimitsItCannotTake) {
  pulse::PulseClient client{"test", false, std::nullopt};
  auto* c = pulse::ensure_pulse_connected(client);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(pulse::run_pulse_iteration(c->conn, std::chrono::microseconds(1000)));
  EXPECT_FALSE(pulse::run_pulse_iteration(c->conn, std::chrono::microseconds(2'147'483'648LL)));
  // The same connection serves the next call; a server going away is noticed by the state test.
  EXPECT_EQ(pulse::ensure_pulse_connected(client), c);
}
