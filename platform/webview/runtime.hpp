#pragma once
// The program's one asynchronous runtime: an Asio thread pool for tasks (commands, the capture
// pipeline, supervision loops) and, owned by it, one pool for blocking work. A task never blocks
// a runtime thread: a call that can wait on the disk, a child program, the bus or the sound
// server goes through run_blocking, which suspends the task until the blocking pool is done.
// The pools' threads come from the thread starter ("runtime-N", "blocking-N"). Errors: a thread
// that cannot be started throws from the constructor. Threading: every member may be used from
// any thread.
#include "platform/base/thread.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace quenzar::fw {

class Runtime {
 public:
  // `threads` task threads (at least 1) and `blocking_threads` threads for blocking calls.
  explicit Runtime(std::size_t threads, std::size_t blocking_threads = 8);
  ~Runtime();  // stops both pools and joins their threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  boost::asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

  // Runs a plain function on the task pool.
  template <class F>
  void post(F&& f) {
    boost::asio::post(pool_, std::forward<F>(f));
  }

  // Starts a coroutine (boost::asio::awaitable<void>) on the task pool, detached.
  template <class Awaitable>
  void spawn(Awaitable&& a) {
    boost::asio::co_spawn(pool_, std::forward<Awaitable>(a), boost::asio::detached);
  }

 private:
  void stop_and_join();

  // Both pools start no thread of their own: Asio's cannot be named or given a stack size. Each
  // of `threads_` serves one of them until it is stopped.
  boost::asio::thread_pool pool_{0};
  boost::asio::thread_pool blocking_{0};
  std::vector<base::Thread> threads_;
};

namespace detail {
// A coroutine function rather than a capturing coroutine lambda: g++ 12 frees the captures of
// such a lambda while its coroutine still runs.
template <class R, class F>
boost::asio::awaitable<R> call_blocking(F f) {
  co_return f();
}
}  // namespace detail

// Runs `f` on the blocking pool of `executor` and resumes the calling coroutine on its own
// executor with the result; an exception from `f` is rethrown in the caller. Pass a named `f`
// (std::move(work)): g++ 12 destroys a temporary with captures in a co_await expression twice.
template <class Executor, class F>
auto run_blocking(Executor blocking, F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(blocking, detail::call_blocking<R>(std::move(f)),
                                           boost::asio::use_awaitable);
}

template <class F>
auto run_blocking(Runtime& runtime, F f) {
  return run_blocking(runtime.blocking_executor(), std::move(f));
}

}  // namespace quenzar::fw
