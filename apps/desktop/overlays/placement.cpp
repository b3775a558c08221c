// The overlay_place task: the size and monitor worked out on the main thread, then layer-shell
// margins set there or the extension's Place called on the blocking pool.
#include "apps/desktop/overlays/placement.hpp"

#include "apps/desktop/overlays/backend.hpp"
#include "platform/log/log.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtk/gtk.h>

namespace quenzar::overlays {

namespace {

using Placed = std::optional<OverlayPosition>;
using fw::Deliver;

struct Target {
  GdkMonitor* monitor = nullptr;
  MonitorOffset offset;
  OverlayPosition position;
};

// The window size for the placement: the request's, else the window's own. Asking GTK for the
// size lays the window out (most of a placement's time), so only when a value is missing.
std::pair<int, int> effective_size(GtkWindow* window, const PlaceRequest& r) {
  if (r.width && r.height) return {*r.width, *r.height};
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  return {r.width.value_or(w), r.height.value_or(h)};
}

std::optional<Target> nearest_target(GtkWindow* window, const PlaceRequest& r) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  const MonitorList list = list_monitors(display);
  const auto [w, h] = effective_size(window, r);
  const auto offset = nearest_monitor_offset(*r.x, *r.y, w, h, list.geometries);
  if (!offset) return std::nullopt;
  const auto global = global_position(list.geometries[offset->index], *offset);
  if (!global) return std::nullopt;
  return Target{list.monitors[offset->index], *offset, {global->first, global->second}};
}

bool has_position(const PlaceRequest& r) { return r.x && r.y; }
bool has_size(const PlaceRequest& r) { return r.width && r.height; }

// Layer surfaces are anchored to their monitor's left and top edges: the margins are the offset.
Placed place_layer_overlay(const LayerShellApi& api, GtkWindow* window, const PlaceRequest& r) {
  if (!window) return std::nullopt;
  if (has_size(r)) gtk_widget_set_size_request(GTK_WIDGET(window), *r.width, *r.height);
  if (!has_position(r)) return std::nullopt;
  const auto target = nearest_target(window, r);
  if (!target) return std::nullopt;
  api.set_monitor(window, target->monitor);
  api.set_margin(window, kEdgeLeft, static_cast<int>(target->offset.lx));
  api.set_margin(window, kEdgeTop, static_cast<int>(target->offset.ly));
  return target->position;
}

Placed size_gnome_overlay(GtkWindow* window, const PlaceRequest& r) {
  if (!window) return std::nullopt;
  if (has_size(r)) gtk_window_resize(window, *r.width, *r.height);
  if (!has_position(r)) return std::nullopt;
  const auto target = nearest_target(window, r);
  if (!target) return std::nullopt;
  return target->position;
}

// Runs on the label's queue: placements of one window reach the extension in the order the main
// thread worked them out.
void send_place(OverlayState& state, const std::string& label, OverlayPosition target, Deliver<Placed> deliver) {
  GDBusConnection* bus = state.bus.connection();
  if (!bus) return deliver(Placed());
  if (auto sent = call_extension_place(bus, label, target.x, target.y); !sent) {
    log::debug(kOverlayLog, "overlay_shell: GNOME extension Place failed: {}", sent.error().full());
    return deliver(Placed());
  }
  deliver(Placed(target));
}

// The command answers the hand-over's failure as its plain text.
PlaceAnswer plain(Result<Placed> placed) {
  if (!placed) return placed.error().full();
  return std::move(placed).value();
}

}  // namespace

nlohmann::ordered_json overlay_position_json(const std::optional<OverlayPosition>& position) {
  if (!position) return nullptr;
  return {{"x", position->x}, {"y", position->y}};
}

MonitorList list_monitors(GdkDisplay* display) {
  MonitorList list;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    list.monitors.push_back(monitor);
    list.geometries.push_back({r.x, r.y, r.width, r.height});
  }
  return list;
}

Status call_extension_place(GDBusConnection* bus, const std::string& label, std::int32_t x, std::int32_t y) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kExtensionBusName, kExtensionObjectPath, kExtensionInterface,
                                                "Place", g_variant_new("(sii)", label.c_str(), x, y), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallLimitMs, nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
    return Ok{};
  }
  Error e(error ? error->message : "no reply");
  if (error) g_error_free(error);
  return e;
}

boost::asio::awaitable<PlaceAnswer> overlay_place(PlaceContext context, PlaceRequest request) {
  if (!is_overlay_label(request.label)) co_return PlaceAnswer(fmt::format("not an overlay window: {}", request.label));
  // The size bound guards the sizes this command sets itself; on X11 it sets nothing.
  const Status size_ok = check_overlay_size(request.width, request.height);

  OverlayState& state = *context.state;
  const fw::MainCallOptions on_main{context.post};
  if (const LayerShellApi* api = state.layer_shell_api()) {
    if (!size_ok) co_return PlaceAnswer(size_ok.error().full());
    const auto place = [api, window_of = context.window_of, request] {
      return place_layer_overlay(*api, window_of(request.label), request);
    };
    co_return plain(co_await fw::call_on_main(place, on_main));
  }
  if (!state.wayland()) co_return PlaceAnswer(Placed());
  if (!size_ok) co_return PlaceAnswer(size_ok.error().full());

  // The bus call is queued from the main thread, so one window's placements reach the extension in
  // the order the main thread worked them out.
  const auto size_then_send = [context, request](Deliver<Placed> deliver) {
    const Placed target = size_gnome_overlay(context.window_of(request.label), request);
    if (!target) return deliver(Placed());
    boost::asio::post(context.state->queue_for(request.label, context.blocking),
                      [state = context.state, label = request.label, target = *target, deliver]() mutable {
                        send_place(*state, label, target, std::move(deliver));
                      });
  };
  co_return plain(co_await fw::call_on_main<Placed>(size_then_send, on_main));
}

}  // namespace quenzar::overlays
