#pragma once
// Where the detection threads send their events: the application while it exists, nothing once
// the program has begun to exit (the threads are detached and may outlive the application).
// Sending never waits on the main thread: from another thread the application posts the event.
// Threading: any thread; close() waits only for sends under way.
#include <nlohmann/json.hpp>

#include <shared_mutex>
#include <string_view>

namespace quenzar::fw {
class App;
}

namespace quenzar::detection {

class EventGate {
 public:
  void open(fw::App& app);
  void close();
  void emit(std::string_view event, const nlohmann::ordered_json& payload);

 private:
  std::shared_mutex mutex_;
  fw::App* app_ = nullptr;
};

}  // namespace quenzar::detection
