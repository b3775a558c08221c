#pragma once
// What the program lends two framework modules: its autostart entry (for "autostart") and its
// stored window geometry (for "window-state"). The program registers them in the state
// registry at set-up; until then those commands answer that the module is not registered.
// Threading: enable, disable and is_enabled block on the disk (the module calls them on the
// blocking pool); save and restore touch windows (the module calls them on the main thread).
#include "platform/base/result.hpp"
#include "platform/webview/app.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quenzar::fw::modules {

struct AutostartEntry {
  std::function<Status()> enable;
  std::function<Status()> disable;
  std::function<bool()> is_enabled;
};

// Which parts of a window's state a save or a restore covers.
enum WindowStateFlags : std::uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
  kStateAll = 63,
};

struct WindowStateStore {
  std::string filename;  // inside the application data folder
  std::function<Status(App&, std::uint32_t flags)> save;
  std::function<Status(App&, std::string_view label, std::uint32_t flags)> restore;
};

}  // namespace quenzar::fw::modules
