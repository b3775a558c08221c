// Checks a window size a page asks for, and whether a position keeps the window on or touching a
// monitor.
#include "platform/webview/modules/window_bounds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quenzar::fw::modules {

// Returns the refusal text, or nothing when the size is allowed. Both bounds are inclusive, and
// width is reported first.
std::optional<std::string> check_window_size(double width, double height) {
  for (auto [name, value] : {std::pair{"width", width}, std::pair{"height", height}}) {
    // NaN fails both comparisons, so only isfinite catches it.
    if (!std::isfinite(value) || value < 1 || value > kMaxWindowEdge)
      return fmt::format("{} out of range: {} (allowed 1 to {})", name, value, kMaxWindowEdge);
  }
  return std::nullopt;
}

std::optional<std::string> check_window_position(double x, double y, const Rect& size,
                                                 const std::vector<Rect>& monitors) {
  if (!std::isfinite(x) || !std::isfinite(y)) return "the position must be a finite number";
  if (monitors.empty()) return std::nullopt;
  for (const Rect& m : monitors) {
    // Touching an edge counts: an 800x600 window on a 1920x1080 monitor at (0, 0) may have x from
    // -800 to 1920 and y from -600 to 1080. Both axes must fit the same monitor.
    const bool across = x >= static_cast<double>(m.x - size.width) && x <= static_cast<double>(m.x + m.width);
    const bool down = y >= static_cast<double>(m.y - size.height) && y <= static_cast<double>(m.y + m.height);
    if (across && down) return std::nullopt;
  }
  return fmt::format("position ({}, {}) is off the screens: a {}x{} window there would touch no monitor", x, y,
                     size.width, size.height);
}

}  // namespace quenzar::fw::modules
