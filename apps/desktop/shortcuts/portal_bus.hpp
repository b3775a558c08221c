#pragma once
// Bounded GDBus steps the portal code shares: a private session-bus connection of its own, a
// method call with a limit, and running a thread's own main context until something happened.
// Errors: GLib's texts. Threading: call on the thread whose default context is `ctx`.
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

// A new connection to the session bus, never the process's shared one, made within `limit`.
// Signals of its subscriptions arrive on the calling thread's default context; the bus going
// away never ends the process.
Result<ConnectionPtr> open_session_bus(std::chrono::milliseconds limit);

// Closes the connection (no-op once closed) and drops this reference.
void close_session_bus(ConnectionPtr connection);

// Runs `ctx` until `done()` holds; false when `limit` passed first.
bool iterate_until(GMainContext* ctx, std::chrono::milliseconds limit, const std::function<bool()>& done);

// A method call answered within `limit`; the error text is GLib's.
Result<GVariant*> call_method(GDBusConnection* connection, const char* destination, const char* path,
                              const char* interface, const char* method, GVariant* parameters,
                              std::chrono::milliseconds limit);

// The unique name that owns `name` now, or empty.
std::string name_owner(GDBusConnection* connection, const char* name, std::chrono::milliseconds limit);

}  // namespace quenzar::shortcuts
