#pragma once
// A task's hand-over to the GTK main thread: the task posts a closure and awaits its answer
// without holding a runtime thread. The closure gets a `Deliver` it may call at once or pass on
// (to the bus queue); when every copy is dropped unused, the task gets "channel closed".
// Errors: the poster's refusal text, or "channel closed". Threading: any; answers resume the task
// on its own executor.
#include "platform/base/result.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quenzar::overlays {

template <class T>
using MainAnswer = Result<T, std::string>;

template <class T>
using Deliver = std::function<void(MainAnswer<T>)>;

// Queues a closure on the main thread without waiting; an error when it cannot be queued.
using MainPoster = std::function<Status(std::function<void()>)>;

namespace detail {

// Holds the suspended task's handler; the first answer wins, and dropping the last reference
// without one answers "channel closed".
template <class T, class Handler>
class AnswerBox {
 public:
  explicit AnswerBox(Handler h) : handler_(std::move(h)) {}
  ~AnswerBox() { answer(MainAnswer<T>(std::string("channel closed"))); }
  void answer(MainAnswer<T> value) {
    std::optional<Handler> h;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      h.emplace(std::move(*handler_));
      handler_.reset();
    }
    if (!h) return;
    auto executor = boost::asio::get_associated_executor(*h);
    boost::asio::post(executor,
                      [h = std::move(*h), value = std::move(value)]() mutable { std::move(h)(std::move(value)); });
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

}  // namespace detail

// Runs `work(deliver)` on the main thread and resumes with what it delivers.
// Callers keep `work` in a named variable: a capturing lambda built inside a co_await expression
// is destroyed twice by g++ 12.
template <class T, class Work>
boost::asio::awaitable<MainAnswer<T>> call_on_main(const MainPoster& post, const Work& work) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(MainAnswer<T>)>(
      [&post](auto handler, Work work) {
        using Box = detail::AnswerBox<T, decltype(handler)>;
        auto box = std::make_shared<Box>(std::move(handler));
        Deliver<T> deliver = [box](MainAnswer<T> value) { box->answer(std::move(value)); };
        // `box` outlives a refused post, so the refusal's text is the answer, not "channel closed".
        Status posted = post([deliver, work = std::move(work)]() mutable { work(std::move(deliver)); });
        if (!posted) box->answer(MainAnswer<T>(posted.error().full()));
      },
      boost::asio::use_awaitable, work);
}

}  // namespace quenzar::overlays
