// The gate the detection threads send their events through, open while the application exists.
#include "apps/desktop/detection/event_gate.hpp"

#include "platform/webview/app.hpp"

#include <mutex>

namespace quenzar::detection {

void EventGate::open(fw::App& app) {
  std::unique_lock lock(mutex_);
  app_ = &app;
}

void EventGate::close() {
  std::unique_lock lock(mutex_);
  app_ = nullptr;
}

void EventGate::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::shared_lock lock(mutex_);
  if (app_) app_->emit(event, payload);
}

}  // namespace quenzar::detection
