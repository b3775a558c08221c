// Decides the global-shortcut backend from the session type and, under Wayland, whether the portal
// answers within its limit.
#include "apps/desktop/shortcuts/backend.hpp"

#include "apps/desktop/shortcuts/portal_bus.hpp"
#include "apps/desktop/shortcuts/portal_wire.hpp"
#include "platform/base/text.hpp"

#include <glib.h>

#include <cstdlib>

namespace quenzar::shortcuts {

namespace {

// Probes the portal by reading one property. A failed connection, a failed call and a reply of the
// wrong type all count as no answer.
bool portal_answers(std::chrono::milliseconds limit) {
  auto connection = open_session_bus(limit);
  if (!connection) return false;
  auto reply = call_method(connection->get(), kPortalBusName, kPortalObjectPath, "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", kGlobalShortcutsInterface, "version"), limit);
  bool answers = false;
  if (reply) {
    // The reply's type is checked before unpacking because g_variant_get requires a format that
    // matches the value.
    if (g_variant_is_of_type(*reply, G_VARIANT_TYPE("(v)"))) {
      GVariant* version = nullptr;
      g_variant_get(*reply, "(v)", &version);
      // Only the type is tested; the version number itself plays no part in the decision.
      answers = g_variant_is_of_type(version, G_VARIANT_TYPE_UINT32);
      g_variant_unref(version);
    }
    g_variant_unref(*reply);
  }
  // Reached whether or not the call succeeded, so an opened connection is closed on every path.
  close_session_bus(std::move(connection).value());
  return answers;
}

}  // namespace

// A type of "tty" with a named display counts as Wayland, while "x11" overrides the display. The
// views are copied into strings because g_ascii_strcasecmp needs terminated text.
bool is_wayland_session(std::string_view session_type, bool wayland_display) {
  if (g_ascii_strcasecmp(std::string(session_type).c_str(), "wayland") == 0) return true;
  return wayland_display && g_ascii_strcasecmp(std::string(session_type).c_str(), "x11") != 0;
}

std::string global_shortcuts_backend(std::chrono::milliseconds limit) {
  auto session_type = base::env_text("XDG_SESSION_TYPE").value_or("");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  // A WAYLAND_DISPLAY that is set but empty counts as not named.
  bool display_named = display && *display;
  if (!is_wayland_session(session_type, display_named)) return "native";
  // The connection's asynchronous set-up runs on a context of this call's own.
  GMainContext* ctx = g_main_context_new();
  // The context must be pushed before the connection is opened, since GLib's asynchronous work
  // reports to the context that is the thread default when it starts.
  g_main_context_push_thread_default(ctx);
  bool portal = portal_answers(limit);
  while (g_main_context_pending(ctx)) g_main_context_iteration(ctx, FALSE);
  // Popped only after the loop above has run the callbacks still pending, and on the thread that
  // pushed it; the last reference is released afterwards.
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return portal ? "portal" : "unavailable";
}

}  // namespace quenzar::shortcuts
