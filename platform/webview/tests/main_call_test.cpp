// call_on_main against the real GLib default context, which this test's thread turns as the main
// thread: answers and their failures, the order of calls, and a main loop that never runs the
// work again.
#include "platform/webview/main_call.hpp"
#include "platform/webview/runtime.hpp"
#include "platform/webview/src/main_thread.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quenzar::fw {
namespace {

using namespace std::chrono_literals;

// Where the work ran; it stays empty while the work has not run.
using WorkThread = std::atomic<std::thread::id>;

// Turns the default context until `done` or 10 s.
template <class Done>
bool pump_until(Done done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

template <class T>
std::string describe(const Result<T>& r) {
  if (!r) return "error: " + r.error().full();
  if constexpr (std::is_same_v<T, Ok>)
    return "ok";
  else
    return "value: " + std::to_string(*r);
}

boost::asio::awaitable<std::string> ask_value(MainCallOptions options, WorkThread* where) {
  const auto work = [where] {
    *where = std::this_thread::get_id();
    return 42;
  };
  co_return describe(co_await call_on_main(work, options));
}

boost::asio::awaitable<std::string> ask_nothing(MainCallOptions options, WorkThread* where) {
  const auto work = [where] { *where = std::this_thread::get_id(); };
  co_return describe(co_await call_on_main(work, options));
}

boost::asio::awaitable<std::string> ask_throwing(MainCallOptions options, WorkThread* where) {
  const auto work = [where]() -> int {
    *where = std::this_thread::get_id();
    throw std::runtime_error("no window");
  };
  try {
    co_return describe(co_await call_on_main(work, options));
  } catch (const std::runtime_error& e) {
    co_return std::string("thrown: ") + e.what();
  }
}

// Work that answers through `deliver` the way `how` says; "later" answers from `elsewhere`.
boost::asio::awaitable<std::string> ask_delivered(std::string how, boost::asio::any_io_executor elsewhere) {
  const auto work = [how, elsewhere](Deliver<int> deliver) {
    if (how == "twice") {
      deliver(1);
      deliver(2);
    } else if (how == "later") {
      boost::asio::post(elsewhere, [deliver] { deliver(7); });
    } else if (how == "error") {
      deliver(Error("no monitor"));
    }  // "dropped": never answers
  };
  co_return describe(co_await call_on_main<int>(work));
}

boost::asio::awaitable<Result<Ok>> ask_in_order(int n, MainCallOptions options, std::mutex* mutex,
                                                std::vector<int>* ran) {
  const auto work = [n, mutex, ran] {
    std::lock_guard lock(*mutex);
    ran->push_back(n);
  };
  co_return co_await call_on_main(work, options);
}

boost::asio::awaitable<void> wait_for_work(MainCallOptions options, WorkThread* where) {
  (void)co_await ask_value(std::move(options), where);
}

struct MainCall : ::testing::Test {
  Runtime runtime{2, 1};
  WorkThread where;

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto answer = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
    if (!pump_until([&] { return answer.wait_for(0ms) == std::future_status::ready; }))
      throw std::runtime_error("the task did not end");
    return answer.get();
  }
};

TEST_F(MainCall, AnswersComeFromTheMainThread) {
  EXPECT_EQ(run(ask_value({}, &where)), "value: 42");
  EXPECT_EQ(where.load(), std::this_thread::get_id());
  where = std::thread::id{};
  EXPECT_EQ(run(ask_nothing({}, &where)), "ok");
  EXPECT_EQ(where.load(), std::this_thread::get_id());
}

TEST_F(MainCall, FailuresReachTheTask) {
  const MainPoster refuse = [](std::function<void()>) -> Status { return Error("the main loop has ended"); };
  const MainPoster drop = [](std::function<void()>) -> Status { return Ok{}; };
  struct Case {
    const char* name;
    boost::asio::awaitable<std::string> (*ask)(MainCallOptions, WorkThread*);
    MainPoster post;
    const char* seen;
  };
  const Case cases[] = {
      {"the work throws", ask_throwing, post_to_main_thread, "thrown: no window"},
      {"the poster refuses", ask_value, refuse, "error: the main loop has ended"},
      {"the closure is dropped unrun", ask_value, drop, "error: channel closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.ask({c.post}, &where)), c.seen) << c.name;

  const std::pair<const char*, const char*> delivered[] = {
      {"twice", "value: 1"},
      {"later", "value: 7"},
      {"error", "error: no monitor"},
      {"dropped", "error: channel closed"},
  };
  for (const auto& [how, seen] : delivered)
    EXPECT_EQ(run(ask_delivered(how, runtime.blocking_executor())), seen) << how;
}

TEST_F(MainCall, AfterTheLoopHasEndedNothingIsQueued) {
  detail::set_main_loop_finished(true);
  const std::string seen = run(ask_value({}, &where));
  detail::set_main_loop_finished(false);
  EXPECT_EQ(seen, "error: the main loop has ended");
  EXPECT_EQ(where.load(), std::thread::id{});
}

// Calls queued one after another run on the main thread in that order.
TEST_F(MainCall, WorkRunsInTheOrderItWasQueued) {
  std::mutex mutex;
  std::vector<int> queued, ran;
  std::vector<std::future<Result<Ok>>> answers;
  for (int n = 0; n < 20; ++n) {
    const MainPoster post = [&mutex, &queued, n](std::function<void()> f) {
      std::lock_guard lock(mutex);
      queued.push_back(n);
      return post_to_main_thread(std::move(f));
    };
    answers.push_back(
        boost::asio::co_spawn(runtime.executor(), ask_in_order(n, {post}, &mutex, &ran), boost::asio::use_future));
  }
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(mutex);
    return ran.size() == 20;
  }));
  for (auto& a : answers) EXPECT_TRUE(a.get().ok());
  EXPECT_EQ(ran, queued);
}

// The loop ends with the closure still queued: the task is answered at its limit, and the closure,
// run or dropped later, neither does the work nor reaches the task.
TEST_F(MainCall, AClosureTheLoopNeverRunsIsAnsweredAtTheLimit) {
  std::vector<std::function<void()>> kept;
  std::mutex mutex;
  const MainPoster keep = [&](std::function<void()> f) -> Status {
    std::lock_guard lock(mutex);
    kept.push_back(std::move(f));
    return Ok{};
  };
  EXPECT_EQ(run(ask_value({keep, 50ms}, &where)), "error: no answer from the main thread within 50 ms");
  ASSERT_EQ(kept.size(), 1u);
  kept.front()();
  kept.clear();
  EXPECT_EQ(where.load(), std::thread::id{});
}

// The runtime goes first, with the task still waiting: what the task owned goes with it, and the
// closure left behind touches none of it.
TEST(MainCallExit, TheRuntimeEndsBeforeTheQueuedClosure) {
  std::function<void()> kept;
  std::atomic<bool> queued{false};
  WorkThread where;
  {
    Runtime runtime{1, 1};
    const MainPoster keep = [&](std::function<void()> f) -> Status {
      kept = std::move(f);
      queued = true;
      return Ok{};
    };
    runtime.spawn(wait_for_work({keep, 60s}, &where));
    ASSERT_TRUE(pump_until([&] { return queued.load(); }));
  }
  kept();
  kept = nullptr;
  EXPECT_EQ(where.load(), std::thread::id{});
}

}  // namespace
}  // namespace quenzar::fw
