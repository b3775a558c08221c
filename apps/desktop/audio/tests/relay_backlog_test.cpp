// The relay's backlog: order, the bound on audio, and the account of what the relay did not get.
#include "apps/desktop/audio/relay_backlog.hpp"

#include <gtest/gtest.h>

namespace quenzar::audio {
namespace {

PreparedChunk frame(int n) {
  PreparedChunk c;
  c.wire.assign(6400, static_cast<std::uint8_t>(n));
  return c;
}

// What the backlog holds, oldest first: frames by number, texts as they are.
std::vector<std::string> contents(const RelayBacklog& b) {
  std::vector<std::string> out;
  for (const auto& item : b.items) {
    if (const auto* text = std::get_if<std::string>(&item)) {
      out.push_back(*text);
    } else {
      out.push_back(std::to_string(std::get<PreparedChunk>(item).wire.front()));
    }
  }
  return out;
}

TEST(RelayBacklog, AFullBacklogDropsItsOldestFrameButNeverAControlMessage) {
  RelayBacklog b;
  b.most_frames = 3;
  EXPECT_FALSE(push_frame(b, frame(1)));
  push_text(b, R"({"type":"marker"})");
  EXPECT_FALSE(push_frame(b, frame(2)));
  EXPECT_FALSE(push_frame(b, frame(3)));
  EXPECT_TRUE(push_frame(b, frame(4)));
  EXPECT_TRUE(push_frame(b, frame(5)));
  EXPECT_EQ(contents(b), (std::vector<std::string>{R"({"type":"marker"})", "3", "4", "5"}));
  EXPECT_EQ(b.frames, 3u);
  EXPECT_EQ(b.dropped, 2u);

  // A write that did not complete puts its item back in front, in order for the next session.
  auto text = take_front(b);
  auto next = take_front(b);
  ASSERT_TRUE(text && next);
  EXPECT_EQ(b.frames, 2u);
  put_back(b, std::move(*next));
  EXPECT_EQ(contents(b), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(b.frames, 3u);

  b.cut_off = 4;
  EXPECT_EQ(frames_not_streamed(b), 2u + 4u + 3u);
  while (take_front(b)) {
  }
  EXPECT_EQ(b.frames, 0u);
  EXPECT_FALSE(take_front(b));
}

// Control messages are never dropped, so their number is bounded by not taking more: a page that
// sends them faster than a slow relay reads waits instead of growing the backlog.
TEST(RelayBacklog, TakesControlMessagesUpToItsBoundWhateverTheAudio) {
  RelayBacklog b;
  b.most_frames = 2;
  b.most_texts = 2;
  for (int i = 0; i < 5; ++i) push_frame(b, frame(i));
  EXPECT_TRUE(takes_text(b));
  push_text(b, "a");
  EXPECT_TRUE(takes_text(b));
  push_text(b, "b");
  EXPECT_FALSE(takes_text(b));
  while (auto item = take_front(b))
    if (std::holds_alternative<std::string>(*item)) break;
  EXPECT_TRUE(takes_text(b));
}

}  // namespace
}  // namespace quenzar::audio
