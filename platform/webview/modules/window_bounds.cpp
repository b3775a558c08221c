#include "platform/webview/modules/window_bounds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quenzar::fw::modules {

std::optional<Rect> monitors_extent(const std::vector<Rect>& monitors) {
  if (monitors.empty()) return std::nullopt;
  std::int64_t left = monitors[0].x, top = monitors[0].y;
  std::int64_t right = left + monitors[0].width, bottom = top + monitors[0].height;
  for (const Rect& m : monitors) {
    left = std::min(left, m.x);
    top = std::min(top, m.y);
    right = std::max(right, m.x + m.width);
    bottom = std::max(bottom, m.y + m.height);
  }
  return Rect{left, top, right - left, bottom - top};
}

std::optional<std::string> check_window_size(double width, double height) {
  for (auto [name, value] : {std::pair{"width", width}, std::pair{"height", height}}) {
    if (!std::isfinite(value) || value < 1 || value > kMaxWindowEdge)
      return fmt::format("{} out of range: {} (allowed 1 to {})", name, value, kMaxWindowEdge);
  }
  return std::nullopt;
}

std::optional<std::string> check_window_position(double x, double y, const Rect& size,
                                                 const std::vector<Rect>& monitors) {
  if (!std::isfinite(x) || !std::isfinite(y)) return "the position must be a finite number";
  const auto extent = monitors_extent(monitors);
  if (!extent) return std::nullopt;
  const double min_x = static_cast<double>(extent->x - size.width), max_x = static_cast<double>(extent->x + extent->width);
  const double min_y = static_cast<double>(extent->y - size.height), max_y = static_cast<double>(extent->y + extent->height);
  if (x < min_x || x > max_x || y < min_y || y > max_y)
    return fmt::format("position ({}, {}) is off the screens (allowed x {} to {}, y {} to {})", x, y, min_x, max_x,
                       min_y, max_y);
  return std::nullopt;
}

}  // namespace quenzar::fw::modules
