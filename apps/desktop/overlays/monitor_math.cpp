// The nearest monitor to a point and the clamped offset on it, computed in 64 bits so that no
// 32-bit input overflows; and the check of a page's overlay size.
#include "apps/desktop/overlays/monitor_math.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quenzar::overlays {

namespace {

// Distance of `p` from the span [start, start + length) along one axis; 0 inside. Every
// difference is taken in 64 bits, where no 32-bit input can overflow.
std::uint64_t axis_distance(std::int64_t p, std::int64_t start, std::int64_t length) {
  const std::int64_t d = std::max({start - p, p + 1 - (start + length), std::int64_t{0}});
  return static_cast<std::uint64_t>(d);
}

// A distance can reach 3 * 2^31, so its square does not fit 64 bits; the sum of two squares is
// kept in 128.
unsigned __int128 score(std::uint64_t dx, std::uint64_t dy) {
  return static_cast<unsigned __int128>(dx) * dx + static_cast<unsigned __int128>(dy) * dy;
}

std::int64_t clamp_offset(std::int64_t p, std::int64_t start, std::int64_t length, std::int64_t size) {
  return std::clamp(p - start, std::int64_t{0}, std::max(length - size, std::int64_t{0}));
}

bool fits_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

std::optional<MonitorOffset> nearest_monitor_offset(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                                                    const std::vector<MonitorGeometry>& geometries) {
  if (geometries.empty()) return std::nullopt;
  std::size_t best = 0;
  unsigned __int128 best_score = 0;
  for (std::size_t i = 0; i < geometries.size(); ++i) {
    const auto& m = geometries[i];
    const auto s = score(axis_distance(x, m.x, m.width), axis_distance(y, m.y, m.height));
    if (i == 0 || s < best_score) {
      best = i;
      best_score = s;
    }
  }
  const auto& m = geometries[best];
  return MonitorOffset{best, clamp_offset(x, m.x, m.width, w), clamp_offset(y, m.y, m.height, h)};
}

Status check_overlay_size(std::optional<std::int32_t> width, std::optional<std::int32_t> height) {
  for (auto [name, value] : {std::pair{"width", width}, std::pair{"height", height}}) {
    if (value && (*value < 1 || *value > kMaxOverlayEdge))
      return Error(fmt::format("{} out of range: {} (allowed 1 to {})", name, *value, kMaxOverlayEdge));
  }
  return Ok{};
}

std::optional<std::pair<std::int32_t, std::int32_t>> global_position(const MonitorGeometry& monitor,
                                                                     const MonitorOffset& offset) {
  const std::int64_t gx = std::int64_t{monitor.x} + offset.lx;
  const std::int64_t gy = std::int64_t{monitor.y} + offset.ly;
  if (!fits_i32(gx) || !fits_i32(gy)) return std::nullopt;
  return std::pair{static_cast<std::int32_t>(gx), static_cast<std::int32_t>(gy)};
}

}  // namespace quenzar::overlays
