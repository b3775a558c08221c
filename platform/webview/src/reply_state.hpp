#pragma once
#include "platform/webview/app.hpp"

#include <atomic>
#include <functional>
#include <string>

namespace quenzar::fw {

struct Reply::State {
  std::string command;
  // Called exactly once: with the first answer, or from the destructor when nobody answered.
  std::function<void(bool ok, json value)> deliver;
  std::function<void(std::string bytes)> deliver_bytes;  // empty: bytes go to `deliver` as numbers
  std::atomic<bool> answered{false};
  ~State();
};

}  // namespace quenzar::fw
