// Connection failures without a working server: nothing listening, and a server that accepts
// the connection but never says a word.
#include "apps/desktop/audio/mic.hpp"
#include "apps/desktop/audio/output_route.hpp"
#include "platform/pulse/pulse.hpp"
#include "tests/rigs/pulse_silent_server.hpp"
#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace quenzar::audio {
namespace {

namespace fs = std::filesystem;
using quenzar::test::open_fds;
using testing::ServerEnv;
using testing::SilentServer;

TEST(PulseConnect, NoServerListeningFailsAndProbeIsIsolated) {
  char tmpl[] = "/tmp/no-pulse.XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  ServerEnv env("unix:" + (dir / "native").string());

  auto conn = pulse::pulse_connect();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().full().rfind("pulse connect: ", 0), 0u) << conn.error().full();

  RouteProbe probe = probe_output_route();
  EXPECT_FALSE(probe.monitor_source);
  EXPECT_EQ(probe.route, OutputRoute::Isolated);
  fs::remove_all(dir);
}

TEST(PulseConnect, SilentServerGivesNoAnswer) {
  SilentServer server;
  ServerEnv env(server.address());
  auto conn = pulse::pulse_connect();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().full(), "pulse connect: no answer");
}

// A probe that gives up must not leave its socket (and with it the context and main loop)
// behind: the pipeline probes every 5 s for as long as a server hangs.
TEST(PulseConnect, TimedOutProbesReleaseTheirConnection) {
  SilentServer server;
  ServerEnv env(server.address());
  probe_output_route();  // warm-up: libpulse's own process-wide setup may open files once
  const std::size_t before = open_fds();
  for (int i = 0; i < 3; ++i) {
    RouteProbe probe = probe_output_route();
    EXPECT_EQ(probe.route, OutputRoute::Isolated);
    EXPECT_FALSE(probe.monitor_source);
  }
  EXPECT_EQ(open_fds(), before);
}

}  // namespace
}  // namespace quenzar::audio

namespace quenzar::audio {
namespace {

using testing::ServerEnv;
using testing::SilentServer;

// ALSA's default device against a server that never answers: the open waits ~30 s in the thread.
// Stopping must not wait for it, and the failure that follows carries ALSA's own error.
TEST(MicAgainstASilentServer, StopsWithinItsBoundAndReportsTheDeviceError) {
  SilentServer server;
  ServerEnv env(server.address());
  auto frames = make_bounded<CapturedFrame>(64);
  auto events = make_unbounded<MicEvent>();
  auto t = spawn_mic_capture("silent-1", frames.first, events.first, std::nullopt, MicPath::Alsa);
  ASSERT_TRUE(t.ok()) << t.error().full();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(stop_and_join_for(t.value(), std::chrono::milliseconds(500))) << "the open should still be waiting";
  auto r = events.second.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(45));
  ASSERT_EQ(r.status, RecvStatus::Value);
  auto* failed = std::get_if<MicFailed>(&*r.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message.rfind("no default input device: ", 0), 0u) << failed->message;
  EXPECT_GT(failed->message.size(), std::string("no default input device: ").size()) << failed->message;
}

}  // namespace
}  // namespace quenzar::audio
