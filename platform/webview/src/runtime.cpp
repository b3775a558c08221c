#include "platform/webview/runtime.hpp"

#include <algorithm>

namespace quenzar::fw {

Runtime::Runtime(std::size_t threads) : pool_(std::max<std::size_t>(threads, 1)) {}

Runtime::~Runtime() {
  pool_.stop();
  pool_.join();
}

}  // namespace quenzar::fw
