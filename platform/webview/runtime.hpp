#pragma once
// The program's one asynchronous runtime: an Asio thread pool. Commands, the capture pipeline
// and the daemon supervision run their tasks here.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <utility>

namespace quenzar::fw {

class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  ~Runtime();  // stops the pool and joins its threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  // Runs a plain function on the pool.
  template <class F>
  void post(F&& f) { boost::asio::post(pool_, std::forward<F>(f)); }

  // Starts a coroutine (boost::asio::awaitable<void>) on the pool, detached.
  template <class Awaitable>
  void spawn(Awaitable&& a) { boost::asio::co_spawn(pool_, std::forward<Awaitable>(a), boost::asio::detached); }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace quenzar::fw
