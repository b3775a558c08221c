#pragma once
// Lets a task wait for work that answers through a callback on a thread of its own (the portal
// thread) without holding a runtime thread: the task is suspended until the callback runs,
// then resumes on its own executor. `start` must call its argument exactly once; pass it as a
// named value (std::move(start)): g++ 12 destroys a temporary with captures in a co_await twice.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <utility>

namespace quenzar::shortcuts {

template <class T, class Start>
boost::asio::awaitable<T> await_callback(Start start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(T)>(
      [](auto handler, Start start) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start(std::function<void(T)>([shared, work = std::move(work)](T value) mutable {
          auto executor = work.get_executor();
          boost::asio::post(executor, [shared, value = std::move(value)]() mutable { (*shared)(std::move(value)); });
          work.reset();
        }));
      },
      boost::asio::use_awaitable, std::move(start));
}

}  // namespace quenzar::shortcuts
