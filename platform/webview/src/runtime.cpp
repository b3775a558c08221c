// The runtime's two thread pools, stopped and joined when it goes.
#include "platform/webview/runtime.hpp"

#include <algorithm>

namespace quenzar::fw {

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : pool_(std::max<std::size_t>(threads, 1)), blocking_(std::max<std::size_t>(blocking_threads, 1)) {}

Runtime::~Runtime() {
  pool_.stop();
  blocking_.stop();
  pool_.join();
  blocking_.join();
}

}  // namespace quenzar::fw
