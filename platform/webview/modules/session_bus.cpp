// Gets the session bus asynchronously for a module, giving up after a bound; the answer runs on the
// main thread either way.
#include "platform/webview/modules/session_bus.hpp"

#include <memory>

namespace quenzar::fw::modules {

namespace {

// Two callbacks race to answer, the timeout and the end of g_bus_get, each holding its own
// heap-allocated share of one BusWait. Both go through finish, which passes the first result to
// `then` and ignores the second.
struct BusWait {
  std::function<void(GDBusConnection*, const std::string&)> then;
  bool done = false;
  guint timer = 0;
};

void finish(const std::shared_ptr<BusWait>& wait, GDBusConnection* bus, const std::string& error) {
  if (wait->done) return;
  wait->done = true;
  // Removing the source also runs its destroy notify, which frees the timer's share.
  if (wait->timer) g_source_remove(wait->timer);
  wait->timer = 0;
  wait->then(bus, error);
}

}  // namespace

void with_session_bus(std::function<void(GDBusConnection*, const std::string&)> then) {
  auto wait = std::make_shared<BusWait>();
  wait->then = std::move(then);
  wait->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kBusCallTimeoutMs,
      [](gpointer data) -> gboolean {
        auto wait = *static_cast<std::shared_ptr<BusWait>*>(data);
        // This source ends through its return value, so finish must find no timer left to remove.
        wait->timer = 0;
        finish(wait, nullptr, "the session bus did not answer in time");
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<BusWait>(wait), [](gpointer data) { delete static_cast<std::shared_ptr<BusWait>*>(data); });
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<BusWait>> wait(static_cast<std::shared_ptr<BusWait>*>(data));
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        const std::string why = error ? error->message : "";
        if (error) g_error_free(error);
        finish(*wait, bus, bus ? "" : "no session bus: " + why);
        // Released even when the timeout won and finish ignored the bus. `then` only borrows it
        // and needs its own reference to keep it.
        if (bus) g_object_unref(bus);
      },
      new std::shared_ptr<BusWait>(wait));
}

}  // namespace quenzar::fw::modules
