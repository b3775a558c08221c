// The addon's I/O runtime and its blocking pool, made on first use and never destroyed.
#include "frame/runtime.hpp"

#include "platform/base/thread.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace quenzar::addon::runtime {

namespace {

unsigned worker_count() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

struct IoRuntime {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_alive{context.get_executor()};
};

// An exception escaping a handler ends the process, as it does on the blocking pool's threads (and
// did when Asio's own pool ran the context): a worker that quietly ended would leave the runtime short.
void serve(boost::asio::io_context& context) noexcept { context.run(); }

// Starts `count` threads named "<name>-N" with the stack Asio's own pool threads had under the usual
// limit. Nobody joins them: they serve a runtime kept for the life of the process (see below).
template <class Body>
void start_workers(std::string_view name, unsigned count, const Body& body) {
  for (unsigned i = 0; i < count; ++i) {
    auto started = base::start_outliving_thread({fmt::format("{}-{}", name, i), base::kPlainThreadStack}, body);
    if (!started) throw std::runtime_error(started.error().full());
  }
}

}  // namespace

// Both are left alive at process exit: their threads may still be inside a task while static
// destructors run, and joining them there could hang the host's exit. When a thread cannot be
// started the call throws, and what was made is left to the threads already serving it.
boost::asio::io_context& io() {
  static IoRuntime* runtime = [] {
    auto* made = new IoRuntime();
    start_workers("addon-io", worker_count(), [made] { serve(made->context); });
    return made;
  }();
  return runtime->context;
}

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = [] {
    // No thread of its own (Asio's cannot be named or given a stack size): each worker attaches.
    auto* made = new boost::asio::thread_pool(0);
    start_workers("addon-block", 16, [made] { made->attach(); });
    return made;
  }();
  return *pool;
}

}  // namespace quenzar::addon::runtime
