// Picks the overlay backend from the session (Wayland, GNOME, the extension's bus name) and writes
// the overlay_support answer.
#include "apps/desktop/overlays/backend.hpp"

#include "platform/webview/runtime.hpp"

#include <algorithm>

namespace quenzar::overlays {

std::string_view backend_name(OverlayBackend backend) {
  switch (backend) {
    case OverlayBackend::LayerShell:
      return "layerShell";
    case OverlayBackend::GnomeExtension:
      return "gnomeExtension";
    case OverlayBackend::Toplevel:
      break;
  }
  return "toplevel";
}

bool extension_name_owned(GDBusConnection* bus) {
  if (!bus) return false;
  // Blocks the calling thread for up to kBusCallLimitMs, which is why detect_overlay_backend runs
  // it on the blocking pool.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", kExtensionBusName), G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NONE, kBusCallLimitMs, nullptr, nullptr);
  // No error is collected, so a timeout and a bus failure both read as a name without an owner.
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

boost::asio::awaitable<OverlayBackend> detect_overlay_backend(OverlayState& state,
                                                              boost::asio::any_io_executor blocking) {
  // The two cheap answers come first, so the bus is asked only in a Wayland session without the
  // layer-shell entry points.
  if (state.layer_shell_api()) co_return OverlayBackend::LayerShell;
  if (!state.wayland()) co_return OverlayBackend::Toplevel;
  // Holds state by reference across the suspension, so the caller must keep it alive until the
  // coroutine finishes.
  const auto ask = [&state] { return extension_name_owned(state.bus.connection()); };
  const bool owned = co_await fw::run_blocking(blocking, ask);
  co_return owned ? OverlayBackend::GnomeExtension : OverlayBackend::Toplevel;
}

bool is_gnome_desktop(std::string_view current_desktop) {
  std::size_t start = 0;
  while (true) {
    // Without another ':' find gives npos, which min turns into the text's end. For "ubuntu:GNOME"
    // the items are 0 to 6 and then 7 to 12, and the second matches.
    const std::size_t end = std::min(current_desktop.find(':', start), current_desktop.size());
    const std::string_view item = current_desktop.substr(start, end - start);
    // ASCII only: the locale must not decide what a desktop name is.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The length is compared first because std::equal reads as many characters from "gnome" as the
    // item has.
    if (item.size() == 5 &&
        std::equal(item.begin(), item.end(), "gnome", [&](char a, char b) { return lower(a) == b; }))
      return true;
    // Checked before start moves on, so start never exceeds the size: "KDE:" sets it to 4, where
    // substr still yields an empty item and the loop ends.
    if (end == current_desktop.size()) return false;
    start = end + 1;
  }
}

nlohmann::ordered_json overlay_support_json(const OverlaySupport& support) {
  return {{"backend", backend_name(support.backend)}, {"wayland", support.wayland}, {"gnome", support.gnome}};
}

boost::asio::awaitable<OverlaySupport> overlay_support(OverlayState& state, boost::asio::any_io_executor blocking,
                                                       std::optional<std::string> current_desktop) {
  const OverlayBackend backend = co_await detect_overlay_backend(state, blocking);
  OverlaySupport support{backend, state.wayland(), false};
  // An absent desktop name counts as empty text, which gives false.
  support.gnome = is_gnome_desktop(current_desktop.value_or(""));
  co_return support;
}

}  // namespace quenzar::overlays
