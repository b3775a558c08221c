// The addon's I/O runtime and its blocking pool, made on first use and never destroyed.
#include "frame/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace quenzar::addon::runtime {

namespace {

unsigned worker_count() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

struct IoRuntime {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_alive{context.get_executor()};
  boost::asio::thread_pool runners{worker_count()};

  IoRuntime() {
    for (unsigned i = 0; i < worker_count(); ++i) {
      boost::asio::post(runners, [this] { context.run(); });
    }
  }
};

}  // namespace

// Both are left alive at process exit: their threads may still be inside a task while static
// destructors run, and joining them there could hang the host's exit.
boost::asio::io_context& io() {
  static IoRuntime* runtime = new IoRuntime();
  return runtime->context;
}

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(16);
  return *pool;
}

}  // namespace quenzar::addon::runtime
