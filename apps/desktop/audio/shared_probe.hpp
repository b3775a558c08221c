#pragma once
// Device-layer work that can wait without a limit of its own (opening an ALSA device waits on
// the sound server behind it, for ever when that server hangs), run on a thread of its own and
// awaited with a bound. One run at a time: callers that come while a run is under way share its
// result, so a hung server holds one thread, not one per call. Errors: "no answer within <N> ms",
// or the text of a thread that could not start. Threading: `run` parks the calling coroutine on
// its executor; it never blocks a runtime thread.
#include "apps/desktop/audio/capture_thread.hpp"
#include "apps/desktop/audio/channel.hpp"
#include "apps/desktop/audio/channel_async.hpp"
#include "platform/base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quenzar::audio {

template <class T>
class SharedProbe {
 public:
  SharedProbe(std::string thread_name, std::function<T()> work)
      : state_(std::make_shared<State>(std::move(thread_name), std::move(work))) {}

  template <class Executor>
  boost::asio::awaitable<Result<T>> run(Executor ex, std::chrono::milliseconds limit) {
    auto [tx, rx] = make_bounded<T>(1);
    if (auto started = join_or_start(std::move(tx)); !started) co_return started.error();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (co_await async_wait_any(ex, deadline, rx)) {
      if (auto r = rx.try_recv(); r.status == RecvStatus::Value) co_return std::move(*r.value);
    }
    co_return Error(fmt::format("no answer within {} ms", limit.count()));
  }

 private:
  struct State {
    State(std::string name, std::function<T()> w) : thread_name(std::move(name)), work(std::move(w)) {}
    const std::string thread_name;
    const std::function<T()> work;
    std::mutex mutex;
    bool running = false;
    std::vector<Sender<T>> waiters;  // of the run under way
  };

  Status join_or_start(Sender<T> waiter) {
    std::lock_guard lock(state_->mutex);
    state_->waiters.push_back(std::move(waiter));
    if (state_->running) return Ok{};
    // Nobody joins a run: one stuck on a hung sound server is left to end on its own, and the
    // callers have stopped waiting for it after their bound.
    auto started = base::start_outliving_thread(capture_thread_options(state_->thread_name), [state = state_] {
      T result = state->work();
      std::vector<Sender<T>> waiters;
      {
        std::lock_guard lock(state->mutex);
        waiters.swap(state->waiters);
        state->running = false;
      }
      // A caller that gave up has dropped its receiver; offering to it is harmless.
      for (auto& w : waiters) w.offer(result);
    });
    if (!started) {
      state_->waiters.clear();
      return started.error();
    }
    state_->running = true;
    return Ok{};
  }

  std::shared_ptr<State> state_;
};

}  // namespace quenzar::audio
