#pragma once
// The session bus for the modules that speak to desktop services (notifications, file manager,
// status notifier), reached without blocking: the connection is made asynchronously and given
// up after a bound. Threading: call on the main thread; `then` runs on the main thread.
#include <gio/gio.h>

#include <functional>
#include <string>

namespace quenzar::fw::modules {

inline constexpr int kBusCallTimeoutMs = 5000;

// `then(bus, error)`: the connection (borrowed), or nullptr with the reason.
void with_session_bus(std::function<void(GDBusConnection* bus, const std::string& error)> then);

}  // namespace quenzar::fw::modules
