// Opening a private session-bus connection within a limit, bounded method calls, and running a
// main context until a condition holds or the limit passes.
#include "apps/desktop/shortcuts/portal_bus.hpp"

#include <algorithm>

namespace quenzar::shortcuts {

namespace {

// The answer of an asynchronous connect; outlives a caller that stopped waiting for it.
struct PendingConnect {
  // Starts as an error, so it never looks like a connection before the callback has filled it in.
  Result<ConnectionPtr> connection = Error("not connected");
  bool done = false;
  // Set when the waiter gives up; from then on the callback owns this object.
  bool abandoned = false;
};

// Finishes the connect and stores the answer. If the waiter has given up, nobody will read it, so
// a connection that still came through is closed here and the object freed.
void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingConnect*>(data);
  pending->connection = finish_session_bus(result);
  pending->done = true;
  if (pending->abandoned) {
    if (pending->connection) close_session_bus(std::move(pending->connection).value());
    delete pending;
  }
}

}  // namespace

// Takes ownership of error: the text is copied before it is freed, and a null error gives a fixed
// text.
std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown D-Bus failure";
  if (error) g_error_free(error);
  return text;
}

Status start_session_bus(GCancellable* cancel, GAsyncReadyCallback done, gpointer data) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // On this path done is never called, so the caller must free data itself, as open_session_bus
  // does.
  if (!address) return Error(take_message(error));
  // Opens a connection of its own instead of the process-wide one from g_bus_get, so closing it
  // cannot cut off other users of the bus. The message-bus flag makes GLib do the bus's opening
  // handshake.
  g_dbus_connection_new_for_address(address,
                                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                    nullptr, cancel, done, data);
  g_free(address);
  return Ok{};
}

Result<ConnectionPtr> finish_session_bus(GAsyncResult* result) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
  if (!connection) return Error(take_message(error));
  // With this setting on, GLib ends the process when the bus drops the connection; here losing the
  // bus must stay an ordinary failure.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return ConnectionPtr(connection);
}

Result<ConnectionPtr> open_session_bus(std::chrono::milliseconds limit) {
  // Held by a raw pointer because its owner depends on the outcome: this function if the answer
  // comes in time, the callback if not.
  auto* pending = new PendingConnect;
  GCancellable* cancel = g_cancellable_new();
  if (auto started = start_session_bus(cancel, on_connected, pending); !started) {
    g_object_unref(cancel);
    delete pending;
    return started.error();
  }
  // GLib delivers the callback on the context that was the thread's default when the connect
  // started. Iterating any other one would never see done become true.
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
  // The callback has already run, so this function is the sole owner and the object is freed on
  // return.
  std::unique_ptr<PendingConnect> answer(pending);
  return std::move(answer->connection);
}

// A null or already closed connection is left alone, and an error from closing is ignored because
// the caller has no further use for it.
void close_session_bus(ConnectionPtr connection) {
  if (!connection) return;
  if (!g_dbus_connection_is_closed(connection.get())) g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
}

// Each iteration sleeps until some source is ready, so the timer is what wakes the loop when
// nothing else happens. A negative limit counts as 0, and a condition that already holds returns
// without running the context.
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
  // Needed when the condition came first: the timer is still attached then and points at passed,
  // which dies with this call.
  g_source_destroy(timer);
  g_source_unref(timer);
  // Asked again rather than answered from passed, so a condition met in the same turn as the timer
  // still counts as success.
  return done();
}

// Blocks for up to limit. An error reply from the other side and a timeout both come back as the
// error's text; on success the caller owns the reply and must unref it. A floating parameters
// value is consumed by the call.
Result<GVariant*> call_method(GDBusConnection* connection, const char* destination, const char* path,
                              const char* interface, const char* method, GVariant* parameters,
                              std::chrono::milliseconds limit) {
  GError* error = nullptr;
  // The null reply type accepts any reply shape, so callers must check the type before unpacking.
  GVariant* reply =
      g_dbus_connection_call_sync(connection, destination, path, interface, method, parameters, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit.count()), nullptr, &error);
  if (!reply) return Error(take_message(error));
  return reply;
}

}  // namespace quenzar::shortcuts
