// The addon's runtime runs tasks away from the caller's thread, on more than one worker, and its
// blocking pool runs work while every runtime worker is busy. Their threads come from the thread
// starter: named, with the stack Asio's own pool threads had.
#include "frame/runtime.hpp"

#include "platform/base/thread.hpp"
#include "tests/rigs/thread_seen.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <set>
#include <thread>

namespace quenzar::addon {
namespace {

TEST(Runtime, RunsTasksOnSeveralWorkerThreads) {
  auto& io = runtime::io();
  EXPECT_EQ(&io, &runtime::io());  // created once
  // Two tasks that wait for each other can only finish if they run at the same time.
  std::latch both(2);
  std::promise<std::thread::id> first, second;
  boost::asio::post(io, [&] {
    both.arrive_and_wait();
    first.set_value(std::this_thread::get_id());
  });
  boost::asio::post(io, [&] {
    both.arrive_and_wait();
    second.set_value(std::this_thread::get_id());
  });
  auto a = first.get_future(), b = second.get_future();
  ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::set<std::thread::id> ids{a.get(), b.get(), std::this_thread::get_id()};
  EXPECT_EQ(ids.size(), 3u);
}

TEST(Runtime, BlockingPoolRunsWhileATaskWaitsForIt) {
  std::promise<int> result;
  boost::asio::post(runtime::io(), [&] {
    std::promise<int> inner;
    boost::asio::post(runtime::blocking_pool(), [&] { inner.set_value(42); });
    result.set_value(inner.get_future().get());
  });
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
}

TEST(Runtime, WorkersAreNamedWithTheirStack) {
  struct Case {
    const char* pool;
    std::function<void(std::function<void()>)> post;
  } cases[] = {
      {"addon-io-", [](std::function<void()> f) { boost::asio::post(runtime::io(), std::move(f)); }},
      {"addon-block-", [](std::function<void()> f) { boost::asio::post(runtime::blocking_pool(), std::move(f)); }},
  };
  for (const auto& c : cases) {
    std::promise<test::ThreadSeen> seen;
    c.post([&seen] { seen.set_value(test::this_thread_seen()); });
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.pool;
    const test::ThreadSeen t = f.get();
    EXPECT_TRUE(t.name.starts_with(c.pool)) << t.name;
    EXPECT_GE(t.stack, base::kPlainThreadStack) << t.name;
  }
}

}  // namespace
}  // namespace quenzar::addon
