// The runtime's two thread pools, stopped and joined when it goes.
#include "platform/webview/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace quenzar::fw {

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads) {
  const auto serve = [this](boost::asio::thread_pool& pool, std::string_view name, std::size_t count) {
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
      // The stack Asio's own pool threads had under the usual limit: tasks and blocking calls keep
      // the room they always had.
      auto started = base::start_thread({fmt::format("{}-{}", name, i), base::kPlainThreadStack},
                                        [&pool](std::stop_token) { pool.attach(); });
      if (!started) {
        stop_and_join();
        throw std::runtime_error(started.error().full());
      }
      threads_.push_back(std::move(*started));
    }
  };
  serve(pool_, "runtime", threads);
  serve(blocking_, "blocking", blocking_threads);
}

Runtime::~Runtime() { stop_and_join(); }

void Runtime::stop_and_join() {
  pool_.stop();
  blocking_.stop();
  threads_.clear();  // each joins its thread, which leaves its pool once the pool stops
}

}  // namespace quenzar::fw
