// The overlay state's cells, and the session-bus connection made once, cancelled by a watchdog
// thread after its time limit so that a stuck bus cannot hold its first caller for long.
#include "apps/desktop/overlays/overlay_state.hpp"

#include "platform/base/thread.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <stdexcept>

namespace quenzar::overlays {

namespace {
// An unreachable bus (or a stuck autolaunch) must not hold the first caller for long.
constexpr auto kConnectLimit = std::chrono::seconds(5);
}  // namespace

bool is_overlay_label(std::string_view label) {
  return std::find(OVERLAY_LABELS.begin(), OVERLAY_LABELS.end(), label) != OVERLAY_LABELS.end();
}

bool OverlayState::wayland() const {
  const bool* v = gdk_wayland.get();
  return v != nullptr && *v;
}

const LayerShellApi* OverlayState::layer_shell_api() const {
  const auto* cell = layer_shell.get();
  return cell != nullptr && cell->has_value() ? &**cell : nullptr;
}

OverlayState::LabelQueue OverlayState::queue_for(const std::string& label,
                                                 const boost::asio::any_io_executor& blocking) {
  std::lock_guard lock(queues_mutex_);
  auto it = queues_.find(label);
  if (it == queues_.end()) it = queues_.emplace(label, boost::asio::make_strand(blocking)).first;
  return it->second;
}

OverlayBus::~OverlayBus() {
  if (connection_) g_object_unref(connection_);
}

GDBusConnection* OverlayBus::connection() {
  std::call_once(once_, [this] {
    GCancellable* cancel = g_cancellable_new();
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    auto clock = base::start_thread({"overlay-bus", base::kPlainThreadStack}, [&](std::stop_token) {
      std::unique_lock lock(mutex);
      if (!cv.wait_for(lock, kConnectLimit, [&] { return done; })) g_cancellable_cancel(cancel);
    });
    if (!clock) {
      // Unbounded, the connection would not be tried: the caller fails, and a later call tries again.
      g_object_unref(cancel);
      throw std::runtime_error(clock.error().full());
    }
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &error);
    if (address) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancel, &error);
      g_free(address);
    }
    if (error) g_error_free(error);
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_all();
    clock->join();
    g_object_unref(cancel);
  });
  return connection_;
}

}  // namespace quenzar::overlays
