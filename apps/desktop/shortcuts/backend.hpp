#pragma once
// Which way the page can bind global shortcuts in this desktop session: "native" (X11 key grabs)
// outside Wayland, "portal" when the portal's GlobalShortcuts interface answers, else
// "unavailable". Never fails. Threading: blocks for one bounded bus exchange under Wayland.
#include <chrono>
#include <string>
#include <string_view>

namespace quenzar::shortcuts {

// "wayland" in any case; else a named Wayland display unless the type says "x11" (any case).
bool is_wayland_session(std::string_view session_type, bool wayland_display);

// From XDG_SESSION_TYPE and WAYLAND_DISPLAY; under Wayland reads the interface's `version`
// over a connection of its own, closed before answering.
std::string global_shortcuts_backend(std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace quenzar::shortcuts
