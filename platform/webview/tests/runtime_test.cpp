// The runtime's task and blocking threads come from the thread starter: named, with the stack Asio's
// own pool threads had.
#include "platform/webview/runtime.hpp"

#include "platform/base/thread.hpp"

#include "tests/rigs/thread_seen.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <vector>

namespace quenzar::fw {
namespace {

// The names of the threads that ran `count` tasks posted to `executor` which wait for each other,
// so each runs on a thread of its own.
template <class Executor>
std::set<std::string> names_of_threads(Executor executor, std::size_t count) {
  std::latch all(static_cast<std::ptrdiff_t>(count));
  std::vector<std::promise<test::ThreadSeen>> seen(count);
  for (auto& s : seen) {
    boost::asio::post(executor, [&all, &s] {
      all.arrive_and_wait();
      s.set_value(test::this_thread_seen());
    });
  }
  std::set<std::string> names;
  for (auto& s : seen) {
    auto f = s.get_future();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
    const test::ThreadSeen t = f.get();
    EXPECT_GE(t.stack, base::kPlainThreadStack) << t.name;
    names.insert(t.name);
  }
  return names;
}

TEST(Runtime, PoolThreadsAreNamedWithTheirStack) {
  Runtime runtime{2, 3};
  EXPECT_EQ(names_of_threads(runtime.executor(), 2), (std::set<std::string>{"runtime-0", "runtime-1"}));
  EXPECT_EQ(names_of_threads(runtime.blocking_executor(), 3),
            (std::set<std::string>{"blocking-0", "blocking-1", "blocking-2"}));
}

}  // namespace
}  // namespace quenzar::fw
