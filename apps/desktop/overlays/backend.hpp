#pragma once
// Which way the overlays float in this session: layer surfaces, the GNOME Shell extension, or
// plain top-level windows. Errors: none; a bus that fails answers "toplevel". Threading: the
// detection runs on the runtime and waits for the bus on its blocking pool; no GTK call.
#include "apps/desktop/overlays/overlay_state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quenzar::overlays {

enum class OverlayBackend { LayerShell, GnomeExtension, Toplevel };
std::string_view backend_name(OverlayBackend backend);

// The limit of every call the overlay code makes on the bus.
inline constexpr int kBusCallLimitMs = 1000;

// NameHasOwner for the extension's bus name; false on any failure.
bool extension_name_owned(GDBusConnection* bus);

boost::asio::awaitable<OverlayBackend> detect_overlay_backend(OverlayState& state,
                                                              boost::asio::any_io_executor blocking);

// XDG_CURRENT_DESKTOP names GNOME (any case) as one of its ':'-separated items.
bool is_gnome_desktop(std::string_view current_desktop);

struct OverlaySupport {
  OverlayBackend backend;
  bool wayland;
  bool gnome;
};
nlohmann::ordered_json overlay_support_json(const OverlaySupport& support);

boost::asio::awaitable<OverlaySupport> overlay_support(OverlayState& state, boost::asio::any_io_executor blocking,
                                                       std::optional<std::string> current_desktop);

}  // namespace quenzar::overlays
