// The system-audio thread without a usable server, and its fragment handling.
#include "apps/desktop/audio/loopback/linux.hpp"
#include "tests/rigs/pulse_silent_server.hpp"

#include <gtest/gtest.h>

namespace quenzar::audio {
namespace {

TEST(LoopbackFragments, DataIsCopiedAsWholeFloatsAndHolesBecomeSilence) {
  const float data[] = {0.25f, -0.5f, 1.0f};
  EXPECT_EQ(fragment_samples(data, sizeof(data)), (std::vector<float>{0.25f, -0.5f, 1.0f}));
  EXPECT_EQ(fragment_samples(data, sizeof(data) - 1), (std::vector<float>{0.25f, -0.5f}));
  EXPECT_EQ(fragment_samples(nullptr, 1280), std::vector<float>(320, 0.0f));
  EXPECT_TRUE(fragment_samples(nullptr, 0).empty());
}

// A server that never answers ends the thread after the connection bound; the pipeline sees
// its lane close.
TEST(Loopback, SilentServerEndsTheLane) {
  testing::SilentServer server;
  testing::ServerEnv env(server.address());
  auto [tx, rx] = make_bounded<CapturedFrame>(64);
  auto thread = spawn_loopback("sess", std::move(tx), std::nullopt);
  ASSERT_TRUE(thread.ok()) << thread.error().full();
  auto r = rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  EXPECT_EQ(r.status, RecvStatus::Closed);
  stop_and_join(thread.value());
}

}  // namespace
}  // namespace quenzar::audio
