// Replies: only the first answer counts, a dropped reply rejects once, bytes reach their sink, and
// racing threads deliver exactly once.
#include "platform/webview/app.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace quenzar::fw {
namespace {

struct Answers {
  std::mutex m;
  std::vector<std::pair<bool, json>> got;
  auto sink() {
    return [this](bool ok, json v) {
      std::lock_guard l(m);
      got.emplace_back(ok, std::move(v));
    };
  }
};

TEST(Reply, OnlyTheFirstAnswerCounts) {
  Answers a;
  {
    Reply r = make_reply("x", a.sink());
    Reply copy = r;
    copy.reject(json{{"kind", "io"}, {"message", "m"}});
    r.resolve(1);
    r.reject("later");
  }
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_FALSE(a.got[0].first);
  EXPECT_EQ(a.got[0].second, (json{{"kind", "io"}, {"message", "m"}}));
}

TEST(Reply, DroppedUnansweredRejectsOnce) {
  Answers a;
  { Reply r = make_reply("audio_nothing", a.sink()); }
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_FALSE(a.got[0].first);
  EXPECT_EQ(a.got[0].second, "command audio_nothing not found");
}

// Raw bytes go to a sink for bytes untouched; a reply without one still answers them, as numbers.
TEST(Reply, BytesReachTheirSinkOrComeAsNumbers) {
  Answers a;
  std::vector<std::string> raw;
  {
    Reply r = make_reply("x", a.sink(), [&](std::string bytes) { raw.push_back(std::move(bytes)); });
    r.resolve_bytes(std::string("\0\xff", 2));
    r.resolve(1);
  }
  EXPECT_EQ(raw, std::vector<std::string>{std::string("\0\xff", 2)});
  EXPECT_TRUE(a.got.empty());
  {
    Reply r = make_reply("x", a.sink());
    r.resolve_bytes(std::string("\0\xff", 2));
  }
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_TRUE(a.got[0].first);
  EXPECT_EQ(a.got[0].second, json::array({0, 255}));
}

TEST(Reply, RacingThreadsDeliverExactlyOnce) {
  Answers a;
  {
    Reply r = make_reply("x", a.sink());
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([r, i] { i % 2 ? r.resolve(i) : r.reject(i); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(a.got.size(), 1u);
}

}  // namespace
}  // namespace quenzar::fw
