#pragma once
// Which monitor an overlay goes to and where on it: pure arithmetic over GDK monitor rectangles,
// plus the bounds a window size from the page must respect. Errors: a refused size is an Error.
// Threading: none (pure).
#include "platform/base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenzar::overlays {

struct MonitorGeometry {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

struct MonitorOffset {
  std::size_t index = 0;        // into the geometry list
  std::int64_t lx = 0, ly = 0;  // offset of the window's top-left corner from the monitor's
};

// The monitor nearest to the point (x, y) (ties: the earlier one) and the window's offset on it,
// clamped so that a w x h window lies inside when it fits; nothing for an empty list. Exact for
// every 32-bit input.
std::optional<MonitorOffset> nearest_monitor_offset(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                                                    const std::vector<MonitorGeometry>& geometries);

// The largest window edge a page may ask for; larger sizes stall the compositor's buffers.
inline constexpr std::int32_t kMaxOverlayEdge = 16384;

// Ok when both values are within 1..kMaxOverlayEdge (or absent), else the refusal.
Status check_overlay_size(std::optional<std::int32_t> width, std::optional<std::int32_t> height);

// The global position of an offset on a monitor, when it is a 32-bit coordinate.
std::optional<std::pair<std::int32_t, std::int32_t>> global_position(const MonitorGeometry& monitor,
                                                                     const MonitorOffset& offset);

}  // namespace quenzar::overlays
