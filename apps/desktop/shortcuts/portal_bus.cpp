#include "apps/desktop/shortcuts/portal_bus.hpp"

#include <algorithm>

namespace quenzar::shortcuts {

namespace {

std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown D-Bus failure";
  if (error) g_error_free(error);
  return text;
}

// The answer of an asynchronous connect; outlives a caller that stopped waiting for it.
struct PendingConnect {
  GDBusConnection* connection = nullptr;
  std::string error;
  bool done = false;
  bool abandoned = false;
};

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingConnect*>(data);
  GError* error = nullptr;
  pending->connection = g_dbus_connection_new_for_address_finish(result, &error);
  if (!pending->connection) pending->error = take_message(error);
  pending->done = true;
  if (pending->abandoned) {
    if (pending->connection) close_session_bus(ConnectionPtr(pending->connection));
    delete pending;
  }
}

}  // namespace

Result<ConnectionPtr> open_session_bus(std::chrono::milliseconds limit) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return Error(take_message(error));
  auto* pending = new PendingConnect;
  GCancellable* cancel = g_cancellable_new();
  g_dbus_connection_new_for_address(address,
                                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                    nullptr, cancel, on_connected, pending);
  g_free(address);
  GMainContext* ctx = g_main_context_ref_thread_default();
  bool in_time = iterate_until(ctx, limit, [&] { return pending->done; });
  g_main_context_unref(ctx);
  if (!in_time) {
    g_cancellable_cancel(cancel);
    g_object_unref(cancel);
    pending->abandoned = true;  // its callback frees it
    return Error("no connection to the session bus within " + std::to_string(limit.count()) + " ms");
  }
  g_object_unref(cancel);
  std::unique_ptr<PendingConnect> answer(pending);
  if (!answer->connection) return Error(answer->error);
  g_dbus_connection_set_exit_on_close(answer->connection, FALSE);
  return ConnectionPtr(answer->connection);
}

void close_session_bus(ConnectionPtr connection) {
  if (!connection) return;
  if (!g_dbus_connection_is_closed(connection.get())) g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
}

bool iterate_until(GMainContext* ctx, std::chrono::milliseconds limit, const std::function<bool()>& done) {
  bool passed = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<long long>(limit.count(), 0)));
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &passed, nullptr);
  g_source_attach(timer, ctx);
  while (!done() && !passed) g_main_context_iteration(ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  return done();
}

Result<GVariant*> call_method(GDBusConnection* connection, const char* destination, const char* path,
                              const char* interface, const char* method, GVariant* parameters,
                              std::chrono::milliseconds limit) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(connection, destination, path, interface, method, parameters, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit.count()), nullptr, &error);
  if (!reply) return Error(take_message(error));
  return reply;
}

std::string name_owner(GDBusConnection* connection, const char* name, std::chrono::milliseconds limit) {
  auto reply = call_method(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", g_variant_new("(s)", name), limit);
  if (!reply) return {};
  const gchar* owner = "";
  if (g_variant_is_of_type(*reply, G_VARIANT_TYPE("(s)"))) g_variant_get(*reply, "(&s)", &owner);
  std::string out = owner;
  g_variant_unref(*reply);
  return out;
}

}  // namespace quenzar::shortcuts
