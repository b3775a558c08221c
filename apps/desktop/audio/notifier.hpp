#pragma once
// A one-bit wake-up signal shared between producers (channels, timers) and one waiter, which
// may be an operating-system thread (blocking wait) or an Asio coroutine (async_wait, which
// parks no pool thread). A notify() that happens before the wait is remembered, so a waiter
// that checks its sources and then waits can never miss a wake-up.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace quenzar::audio {

class Notifier {
 public:
  void notify() {
    std::function<void()> resume;
    {
      std::lock_guard lock(mutex_);
      if (pending_) {
        resume = std::move(pending_);
        pending_ = nullptr;
      } else {
        flag_ = true;
      }
    }
    cv_.notify_all();
    if (resume) resume();
  }

  // Blocks until notified or until the deadline; consumes the notification. True when notified.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [&] { return flag_; })) return false;
    flag_ = false;
    return true;
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return flag_; });
    flag_ = false;
  }

  // Completes (on the handler's executor, never inline) once notified; consumes the notification.
  // Only one asynchronous waiter at a time.
  template <class Executor, class Token>
  auto async_wait(Executor ex, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this, ex](auto handler) {
          auto work_ex = boost::asio::get_associated_executor(handler, ex);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [shared, work_ex] { boost::asio::post(work_ex, std::move(*shared)); };
          std::unique_lock lock(mutex_);
          if (flag_) {
            flag_ = false;
            lock.unlock();
            resume();
            return;
          }
          pending_ = std::move(resume);
        },
        token);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool flag_ = false;
  std::function<void()> pending_;
};

}  // namespace quenzar::audio
