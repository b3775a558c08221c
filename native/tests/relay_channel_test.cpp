// The command channel's wake-up handshake: a session that goes to sleep only when arming the wake-up
// finds nothing queued must be woken by the next command, by a Close, or by its owner going away.
#include <gtest/gtest.h>

#include "stt_relay/relay_channel.hpp"

namespace quenzar::relay {
namespace {

TEST(RelayChannel, WakeUpHandshake) {
  auto channel = make_command_channel();
  int wakes = 0;
  auto count = [&wakes] { ++wakes; };

  EXPECT_EQ(arm_waker(channel.receiver, count), Queued::Nothing);
  EXPECT_TRUE(send_command(channel.sender, AudioCommand{{1}}));
  EXPECT_TRUE(send_command(channel.sender, AudioCommand{{2}}));
  EXPECT_EQ(wakes, 1) << "one wake-up per arming, however many commands follow";
  // Armed again with commands waiting: the answer says so, as no wake-up will come for them.
  EXPECT_EQ(arm_waker(channel.receiver, count), Queued::Commands);
  EXPECT_EQ(queued(channel.receiver), Queued::Commands);

  // A Close behind audio already counts as the wish to end, and stays so once the audio is taken.
  EXPECT_TRUE(send_command(channel.sender, CloseCommand{}));
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(queued(channel.receiver), Queued::Close);
  EXPECT_TRUE(std::holds_alternative<RelayCommand>(try_receive(channel.receiver)));
  EXPECT_TRUE(std::holds_alternative<RelayCommand>(try_receive(channel.receiver)));
  EXPECT_EQ(arm_waker(channel.receiver, count), Queued::Close);
}

TEST(RelayChannel, OwnerGoingAwayWakesAndEnds) {
  auto channel = make_command_channel();
  int wakes = 0;
  ASSERT_EQ(arm_waker(channel.receiver, [&wakes] { ++wakes; }), Queued::Nothing);
  { CommandSender gone = std::move(channel.sender); }
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(queued(channel.receiver), Queued::Close);
  EXPECT_TRUE(std::holds_alternative<ChannelClosed>(try_receive(channel.receiver)));
}

}  // namespace
}  // namespace quenzar::relay
