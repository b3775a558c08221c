// Delivers events to native listeners and to the pages that listen for them, and forgets what a
// page registered when a new document starts.
#include "platform/webview/src/app_impl.hpp"

#include "platform/log/log.hpp"

#include <algorithm>
#include <exception>

namespace quenzar::fw {

namespace {

bool page_listens(const App::Impl& impl, std::string_view label, std::string_view event) {
  return std::any_of(impl.page_listeners.begin(), impl.page_listeners.end(),
                     [&](const PageListener& l) { return l.label == label && l.event == event; });
}

// A null target means all windows. A window gets the script only if its page registered for this
// event and the view currently shows an app page.
template <class Json>
void deliver_to_pages(App::Impl& impl, const std::string* target, const std::string& event, const Json& payload) {
  std::string script;
  // The slash ends the origin, so a longer host name that merely begins with the same text does
  // not match.
  const std::string app_prefix = std::string(kAppOrigin) + "/";
  for (const auto& w : impl.windows) {
    if (target && w.label != *target) continue;
    if (!page_listens(impl, w.label, event)) continue;
    // WebKit gives null for a view that has not loaded anything yet.
    const char* uri = webkit_web_view_get_uri(w.view);
    if (!uri || !std::string_view(uri).starts_with(app_prefix)) continue;
    // Built for the first page that needs it and reused for the others; an empty string means not
    // built yet.
    if (script.empty()) script = event_dispatch_script(event, payload);
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

}  // namespace

namespace {

// The payload comes as a function so that it is copied or converted only when a handler wants it.
void deliver_to_listeners(App::Impl& impl, const std::string& event, const std::function<json()>& payload) {
  std::vector<std::shared_ptr<std::function<void(const json&)>>> handlers;
  {
    // Handlers are collected under the lock and run after it is released, so a handler may itself
    // add or remove listeners without a deadlock. The shared pointers keep a handler alive even if
    // it is removed meanwhile.
    std::lock_guard lock(impl.listeners_mutex);
    for (const auto& l : impl.listeners)
      if (l.event == event) handlers.push_back(l.handler);
  }
  if (handlers.empty()) return;
  const json value = payload();
  // An exception from one handler is logged and the next one still runs.
  for (const auto& h : handlers) {
    try {
      (*h)(value);
    } catch (const std::exception& e) {
      log::error(kLog, "listener of event {} failed: {}", event, e.what());
    }
  }
}

}  // namespace

void deliver_event(App::Impl& impl, const std::string& event, const json& payload) {
  deliver_to_listeners(impl, event, [&] { return payload; });
  deliver_to_pages(impl, nullptr, event, payload);
}

// Native listeners take plain json, so their copy has sorted keys; pages get the original order.
void deliver_event(App::Impl& impl, const std::string& event, const ordered_json& payload) {
  deliver_to_listeners(impl, event, [&] { return json(payload); });
  deliver_to_pages(impl, nullptr, event, payload);
}

// Goes to pages alone; native listeners do not hear targeted events.
void deliver_event_to(App::Impl& impl, const std::string& label, const std::string& event, const json& payload) {
  deliver_to_pages(impl, &label, event, payload);
}

void App::Impl::reset_page(const std::string& label) {
  // First: from now on, what is made for the old page is dropped as it comes.
  pages->advance(label);
  // The new document starts with no registrations and receives events again only once it listens
  // itself. The hooks run last, when this state is already gone.
  std::erase_if(page_listeners, [&](const PageListener& l) { return l.label == label; });
  parts.forget_page(label);
  for (const auto& hook : page_reset_hooks) hook(label);
}

}  // namespace quenzar::fw
