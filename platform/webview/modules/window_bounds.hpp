#pragma once
// The sizes and positions a page may give a window: each edge 1..16384, and a position that
// keeps the window on or touching a monitor: within a monitor's rectangle widened by one window
// size to the left and above (so a window may hang off an edge, never be sent far away or into a
// gap between monitors). Errors: the refusal's text.
// Threading: pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenzar::fw::modules {

inline constexpr std::int64_t kMaxWindowEdge = 16384;

struct Rect {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
};

std::optional<std::string> check_window_size(double width, double height);
// `size` is the window's size at the new position; without monitors no position is refused.
std::optional<std::string> check_window_position(double x, double y, const Rect& size,
                                                 const std::vector<Rect>& monitors);

}  // namespace quenzar::fw::modules
