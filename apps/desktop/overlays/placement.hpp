#pragma once
// Sizes and moves an overlay window for the page that calls `overlay_place`: layer-shell margins
// on its monitor, or the GNOME Shell extension's Place, or nothing on X11. Errors: plain texts
// ("not an overlay window: hud2", a size out of range where a size is set, "channel closed", the
// framework's refusal to queue work on the main thread). Threading: the task runs on the runtime; every GTK call runs
// in a closure on the main thread; bus calls run in order per window on the blocking pool.
#include "apps/desktop/overlays/layer_shell.hpp"
#include "apps/desktop/overlays/main_call.hpp"
#include "apps/desktop/overlays/monitor_math.hpp"
#include "apps/desktop/overlays/overlay_state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GdkDisplay GdkDisplay;

namespace quenzar::overlays {

struct PlaceRequest {
  std::string label;  // the calling window
  std::optional<std::int32_t> x, y, width, height;
};

struct OverlayPosition {
  std::int32_t x = 0, y = 0;
};
nlohmann::ordered_json overlay_position_json(const std::optional<OverlayPosition>& position);

using PlaceAnswer = MainAnswer<std::optional<OverlayPosition>>;

struct PlaceContext {
  std::shared_ptr<OverlayState> state;
  WindowLookup window_of;  // called on the main thread
  MainPoster post;
  boost::asio::any_io_executor blocking;  // for bus calls
};

boost::asio::awaitable<PlaceAnswer> overlay_place(PlaceContext context, PlaceRequest request);

// The geometries of the display's monitors in GDK's order, with the monitors themselves.
struct MonitorList {
  std::vector<GdkMonitor*> monitors;
  std::vector<MonitorGeometry> geometries;
};
MonitorList list_monitors(GdkDisplay* display);

// Sends Place to the extension and waits at most the bus limit; the error text on failure.
Status call_extension_place(GDBusConnection* bus, const std::string& label, std::int32_t x, std::int32_t y);

}  // namespace quenzar::overlays
