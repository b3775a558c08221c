// The thread starter: the name and stack asked for, stop-and-join by the owner, bounded joins,
// escaping exceptions, outliving threads and an impossible stack.
#include "platform/base/thread.hpp"

#include "tests/rigs/thread_seen.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace quenzar::base {
namespace {

using namespace std::chrono_literals;

using test::this_thread_seen;
using test::ThreadSeen;

// Runs real threads through the starter and its owner object, using promises and atomics to
// observe what each body did. Inner scopes matter: leaving one destroys the owner, which requests
// a stop and joins, so what follows can rely on the body having ended. Bodies that wait on a gate
// instead ignore the stop token and let the test decide when they finish.
TEST(Thread, NameAndStackAreTheOnesAskedFor) {
  struct Case {
    ThreadOptions options;
    std::string name;
  } cases[] = {
      {{"audio-mic", 256 * 1024}, "audio-mic"},
      {{"a-name-longer-than-fifteen", kThreadStack}, "a-name-longer-t"},
      {{"fourteen-bytes\xC3\xA9", kThreadStack}, "fourteen-bytes"},  // é would straddle byte 15
  };
  for (const auto& c : cases) {
    std::promise<ThreadSeen> seen;
    {
      auto t = start_thread(c.options, [&](std::stop_token) { seen.set_value(this_thread_seen()); });
      ASSERT_TRUE(t.ok()) << t.error().full();
    }
    const ThreadSeen s = seen.get_future().get();
    EXPECT_EQ(s.name, c.name);
    EXPECT_GE(s.stack, c.options.stack);
    // The system may round the stack up or add to it, so the check allows less than 64 KiB above
    // the request.
    EXPECT_LT(s.stack, c.options.stack + 64 * 1024);
  }
}

TEST(Thread, DroppingTheOwnerStopsAndJoins) {
  std::atomic<bool> ended = false;
  {
    auto t = start_thread({"stopper"}, [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ended = true;
    });
    ASSERT_TRUE(t.ok());
  }
  EXPECT_TRUE(ended);
}

TEST(Thread, AssigningJoinsTheThreadHeldBefore) {
  std::atomic<int> ended = 0;
  // The body counts only after it sees a stop request, so each increment proves that a thread was
  // both stopped and joined.
  auto body = [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    ++ended;
  };
  auto first = start_thread({"first"}, body);
  ASSERT_TRUE(first.ok());
  Thread held = std::move(*first);
  EXPECT_FALSE(first->joinable());
  // The assignment must finish the first thread before taking over the second, hence a count of
  // exactly 1 while the second still runs.
  held = std::move(*start_thread({"second"}, body));
  EXPECT_EQ(ended, 1);
  held = Thread{};
  EXPECT_EQ(ended, 2);
}

TEST(Thread, JoinForWaitsOnlyItsLimit) {
  std::promise<void> release;
  // std::function needs a copyable callable, and a shared_future can be copied where a plain
  // future cannot.
  auto t = start_thread({"slow"}, [gate = release.get_future().share()](std::stop_token) { gate.wait(); });
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->join_for(20ms));
  // A join that timed out must leave the thread owned, or the later join could not succeed.
  EXPECT_TRUE(t->joinable());
  release.set_value();
  EXPECT_TRUE(t->join_for(10s));
  EXPECT_FALSE(t->joinable());
}

TEST(Thread, AnEscapingExceptionEndsOnlyTheThread) {
  std::promise<void> after;
  {
    // An exception leaving a thread's function would normally terminate the process, so getting
    // past this scope is itself the check.
    auto t = start_thread({"thrower"}, [](std::stop_token) { throw std::runtime_error("boom"); });
    ASSERT_TRUE(t.ok());
  }
  auto s = start_outliving_thread({"thrower2"}, [&] {
    after.set_value();
    throw 7;
  });
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Thread, AnOutlivedThreadRunsOnWithoutItsOwner) {
  std::promise<void> release;
  std::promise<void> done;
  {
    auto t = start_thread({"outlived"}, [&, gate = release.get_future().share()](std::stop_token) {
      gate.wait();
      done.set_value();
    });
    ASSERT_TRUE(t.ok());
    t->outlive();
    EXPECT_FALSE(t->joinable());
  }  // dropping the owner neither waits nor stops it
  release.set_value();
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Thread, AnImpossibleStackIsAnError) {
  // A stack of 2^62 bytes exceeds what the address space can hold, so the start has to fail and
  // come back as a value.
  auto t = start_thread({"huge", std::size_t{1} << 62}, [](std::stop_token) {});
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().message().find("cannot start a thread"), std::string::npos);
}

}  // namespace
}  // namespace quenzar::base
