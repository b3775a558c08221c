#include "platform/webview/src/app_impl.hpp"

#include "platform/log/log.hpp"

#include <exception>

namespace quenzar::fw {

void deliver_event(App::Impl& impl, const std::string& event, const json& payload) {
  std::vector<std::shared_ptr<std::function<void(const json&)>>> handlers;
  {
    std::lock_guard lock(impl.listeners_mutex);
    for (const auto& l : impl.listeners)
      if (l.event == event) handlers.push_back(l.handler);
  }
  for (const auto& h : handlers) {
    try {
      (*h)(payload);
    } catch (const std::exception& e) {
      log::error(kLog, "listener of event {} failed: {}", event, e.what());
    }
  }

  const std::string script = event_dispatch_script(event, payload);
  const std::string app_prefix = std::string(kAppOrigin) + "/";
  for (const auto& w : impl.windows) {
    const char* uri = webkit_web_view_get_uri(w.view);
    if (!uri || !std::string_view(uri).starts_with(app_prefix)) continue;
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace quenzar::fw
