#pragma once
// The two ways work reaches the GTK main thread from elsewhere: a task awaits
// `co_await fw::call_on_main(f)` and resumes with f's value, holding no runtime thread meanwhile;
// code that needs no answer queues a closure with `fw::post_to_main_thread`. The awaiting task
// owns the call; the closure queued on the main thread holds it only weakly, so a closure that runs
// after the task gave up (or never runs, once the loop has ended) neither does the work nor
// touches the task.
// Errors (in the answer): the loop has ended ("the main loop has ended"), the closure was dropped
// unrun ("channel closed"), no answer within the call's limit; an exception thrown by the work is
// rethrown in the task. Threading: any thread queues; closures run on the main thread one after
// another in the order they were queued; the task resumes on its own executor.
#include "platform/base/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace quenzar::fw {

// Queues a closure on the main thread without waiting; it runs on a later loop iteration, never
// inside this call. Once the main loop has ended the closure is dropped unrun and the framework's
// text is returned.
Status post_to_main_thread(std::function<void()> f);

using MainPoster = std::function<Status(std::function<void()>)>;

// A main loop that has not run a queued closure and answered in this time is stuck or gone.
inline constexpr std::chrono::milliseconds kMainCallLimit{30000};

struct MainCallOptions {
  MainPoster post = post_to_main_thread;             // how the closure reaches the main thread
  std::chrono::milliseconds limit = kMainCallLimit;  // from queuing to the answer
};

namespace detail {

Error main_call_dropped();
Error main_call_unanswered(std::chrono::milliseconds limit);

template <class T>
struct MainOutcome {
  std::exception_ptr thrown;
  Result<T> answer;
};

// One call's state. Owned by the awaiting side: the pending wait on `timer` holds it, and with it
// the task's handler; an answer cancels the wait. The first outcome stays.
template <class T>
class MainCall {
 public:
  MainCall(const boost::asio::any_io_executor& executor, std::chrono::milliseconds limit)
      : timer(executor, limit), limit_(limit) {}

  bool answered() {
    std::lock_guard lock(mutex_);
    return outcome_.has_value();
  }
  void settle(MainOutcome<T> outcome) {
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return;
      outcome_.emplace(std::move(outcome));
    }
    timer.cancel();
  }
  // When the wait ends: the answer, or the limit's error (and later answers are dropped).
  MainOutcome<T> finish() {
    std::lock_guard lock(mutex_);
    if (!outcome_) outcome_.emplace(MainOutcome<T>{nullptr, main_call_unanswered(limit_)});
    return std::move(*outcome_);
  }

  boost::asio::steady_timer timer;

 private:
  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::optional<MainOutcome<T>> outcome_;
};

// The main thread's side of a call, shared by the queued closure and every Deliver copy; the last
// of them gone without an answer answers "channel closed".
template <class T>
class MainReplyTo {
 public:
  explicit MainReplyTo(std::weak_ptr<MainCall<T>> call) : call_(std::move(call)) {}
  ~MainReplyTo() { settle({nullptr, main_call_dropped()}); }
  MainReplyTo(const MainReplyTo&) = delete;
  MainReplyTo& operator=(const MainReplyTo&) = delete;

  bool still_awaited() const {
    auto call = call_.lock();
    return call && !call->answered();
  }
  void settle(MainOutcome<T> outcome) {
    if (auto call = call_.lock()) call->settle(std::move(outcome));
  }

 private:
  std::weak_ptr<MainCall<T>> call_;
};

}  // namespace detail

// How work on the main thread answers: at once or later from elsewhere (any thread, any copy);
// the first answer counts.
template <class T>
class Deliver {
 public:
  explicit Deliver(std::shared_ptr<detail::MainReplyTo<T>> to) : to_(std::move(to)) {}
  void operator()(Result<T> answer) const { to_->settle({nullptr, std::move(answer)}); }

 private:
  std::shared_ptr<detail::MainReplyTo<T>> to_;
};

// `co_await call_on_main<T>(work)` runs `work(deliver)` on the main thread and resumes with what it
// delivers: for work whose answer comes after it returns (it passes `deliver` on). Skipped when the
// task no longer waits. Callers keep `work` in a named variable: a capturing lambda built inside a
// co_await expression is destroyed twice by g++ 12.
template <class T, std::invocable<Deliver<T>> Work>
boost::asio::awaitable<Result<T>> call_on_main(const Work& work, const MainCallOptions& options = {}) {
  auto initiate = [](auto handler, Work work, MainCallOptions options) {
    using Call = detail::MainCall<T>;
    using ReplyTo = detail::MainReplyTo<T>;
    auto call = std::make_shared<Call>(boost::asio::get_associated_executor(handler), options.limit);
    // Waiting before the closure is queued: an answer can only cancel a wait that is there.
    call->timer.async_wait([call, handler = std::move(handler)](const boost::system::error_code&) mutable {
      auto [thrown, answer] = call->finish();
      std::move(handler)(thrown, std::move(answer));
    });
    auto to = std::make_shared<ReplyTo>(call);
    Status queued = options.post([to, work = std::move(work)]() mutable {
      if (!to->still_awaited()) return;
      try {
        work(Deliver<T>(to));
      } catch (...) {
        to->settle({std::current_exception(), Error("the work on the main thread threw")});
      }
    });
    if (!queued) to->settle({nullptr, std::move(queued).error()});
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr, Result<T>)>(
      initiate, boost::asio::use_awaitable, work, options);
}

// What call_on_main answers for `f`: its value, or Ok for a function that returns nothing.
template <class F>
using MainValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, Ok, std::invoke_result_t<F&>>;

// `co_await call_on_main(f)` runs `f()` on the main thread and resumes with its value. Pass a named
// `f`, as above.
template <std::invocable F>
boost::asio::awaitable<Result<MainValue<F>>> call_on_main(const F& f, const MainCallOptions& options = {}) {
  using T = MainValue<F>;
  auto work = [f](Deliver<T> deliver) mutable {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      deliver(Ok{});
    } else {
      deliver(f());
    }
  };
  return call_on_main<T>(work, options);
}

}  // namespace quenzar::fw
