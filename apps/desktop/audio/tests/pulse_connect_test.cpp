// Connection failures without a working server: nothing listening, and a server that accepts
// the connection but never says a word.
#include "apps/desktop/audio/output_route.hpp"
#include "platform/pulse/pulse.hpp"
#include "tests/rigs/pulse_silent_server.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quenzar::audio {
namespace {

namespace fs = std::filesystem;
using testing::ServerEnv;
using testing::SilentServer;

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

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
