#pragma once
// Bounded GDBus steps the portal code shares: a private session-bus connection of its own (at
// once, or started here and finished in a callback), a method call with a limit, and running a
// context until something happened.
// Errors: GLib's texts. Threading: callbacks and signals of a connection arrive on the default
// context of the thread that started it; open_session_bus runs that context itself.
#include "platform/base/result.hpp"

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quenzar::shortcuts {

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

// Starts a new connection to the session bus, never the process's shared one; `done` gets its
// result for finish_session_bus. An error when the bus has no address.
Status start_session_bus(GCancellable* cancel, GAsyncReadyCallback done, gpointer data);
// The connection `start_session_bus` made; the bus going away never ends the process.
Result<ConnectionPtr> finish_session_bus(GAsyncResult* result);

// A new connection made within `limit`, running the calling thread's default context meanwhile.
Result<ConnectionPtr> open_session_bus(std::chrono::milliseconds limit);

// Runs `ctx` until `done()` holds; false when `limit` passed first.
bool iterate_until(GMainContext* ctx, std::chrono::milliseconds limit, const std::function<bool()>& done);

// Closes the connection (no-op once closed) and drops this reference.
void close_session_bus(ConnectionPtr connection);

// A method call answered within `limit`; the error text is GLib's.
Result<GVariant*> call_method(GDBusConnection* connection, const char* destination, const char* path,
                              const char* interface, const char* method, GVariant* parameters,
                              std::chrono::milliseconds limit);

// GLib's text of `error`, which is freed.
std::string take_message(GError* error);

}  // namespace quenzar::shortcuts
