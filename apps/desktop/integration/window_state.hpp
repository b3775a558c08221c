#pragma once
// Remembered geometry of the program's ordinary windows, kept in ".window-state.json" in the
// application data directory. The overlay windows place themselves and are never stored.
#include "platform/base/result.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::integration {

inline constexpr const char* kWindowStateFile = ".window-state.json";
inline constexpr std::array<std::string_view, 3> kWindowStateDenylist = {"hud", "pill", "notification"};

struct WindowState {
  std::int32_t width = 0, height = 0;
  std::int32_t x = 0, y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

using WindowStates = std::map<std::string, WindowState>;

bool window_state_tracked(std::string_view label);

// Entries that do not decode are left out; a file that is not JSON gives no entries.
WindowStates decode_window_states(std::string_view text);
std::string encode_window_states(const WindowStates& states);

WindowStates load_window_states(const std::filesystem::path& file);
// Replaces the file whole (written beside it, then renamed).
Status save_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace quenzar::integration
