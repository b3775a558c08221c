#pragma once
// What every detection test shares: waiting for a condition with a bound, and a log of the
// events a detection thread sends, safe to read while the thread runs.
#include "apps/desktop/detection/detector_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quenzar::detection::testing {

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

class EventLog {
 public:
  EventSink sink() {
    return [this](std::string_view event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
    };
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The payloads, in order, checking that every event was `name`.
  std::vector<nlohmann::ordered_json> payloads_of(std::string_view name) {
    std::vector<nlohmann::ordered_json> out;
    for (auto& [event, payload] : events()) {
      if (event != name) ADD_FAILURE() << "unexpected event " << event;
      out.push_back(std::move(payload));
    }
    return out;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

}  // namespace quenzar::detection::testing
