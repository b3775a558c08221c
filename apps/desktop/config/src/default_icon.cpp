// The default window icon: a 32 x 32 RGBA image drawn at compile time (4 x 4 supersampled),
// an indigo rounded square carrying a white ring with a tail, on a transparent background.
#include "apps/desktop/config/build_app_context.hpp"

#include <array>

namespace quenzar::config {
namespace {

constexpr int kSide = 32;
constexpr int kSamples = 4;  // per axis

constexpr double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

constexpr bool in_rounded_square(double x, double y) {
  constexpr double lo = 2.0, hi = 30.0, r = 7.0;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  const double dx = x - clamp(x, lo + r, hi - r);
  const double dy = y - clamp(y, lo + r, hi - r);
  return dx * dx + dy * dy <= r * r;
}

constexpr bool in_glyph(double x, double y) {
  const double cx = x - 15.5, cy = y - 15.0;
  const double d2 = cx * cx + cy * cy;
  if (d2 >= 5.0 * 5.0 && d2 <= 8.0 * 8.0) return true;
  // The tail: a stroke of half-width 1.6 from (18.5, 18) to (23, 22.5).
  constexpr double ax = 18.5, ay = 18.0, bx = 23.0, by = 22.5;
  const double vx = bx - ax, vy = by - ay;
  const double t = clamp(((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  const double px = ax + t * vx - x, py = ay + t * vy - y;
  return px * px + py * py <= 1.6 * 1.6;
}

constexpr std::array<std::uint8_t, kSide * kSide * 4> draw_icon() {
  std::array<std::uint8_t, kSide * kSide * 4> rgba{};
  for (int py = 0; py < kSide; ++py) {
    for (int px = 0; px < kSide; ++px) {
      int body = 0, glyph = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = px + (2.0 * sx + 1.0) / (2.0 * kSamples);
          const double y = py + (2.0 * sy + 1.0) / (2.0 * kSamples);
          if (!in_rounded_square(x, y)) continue;
          ++body;
          if (in_glyph(x, y)) ++glyph;
        }
      }
      const std::size_t at = static_cast<std::size_t>(py * kSide + px) * 4;
      if (body == 0) continue;  // fully transparent
      // Indigo, a little lighter at the top; blended with white by the glyph's coverage.
      const double shade = static_cast<double>(py) / kSide;
      const double base[3] = {99.0 - 20.0 * shade, 102.0 - 32.0 * shade, 241.0 - 12.0 * shade};
      const double w = static_cast<double>(glyph) / body;
      for (int c = 0; c < 3; ++c) rgba[at + c] = static_cast<std::uint8_t>(base[c] * (1.0 - w) + 255.0 * w + 0.5);
      rgba[at + 3] = static_cast<std::uint8_t>((255 * body + kSamples * kSamples / 2) / (kSamples * kSamples));
    }
  }
  return rgba;
}

constexpr std::array<std::uint8_t, kSide* kSide* 4> kIcon = draw_icon();

}  // namespace

std::span<const std::uint8_t> default_window_icon_rgba() { return kIcon; }

}  // namespace quenzar::config
