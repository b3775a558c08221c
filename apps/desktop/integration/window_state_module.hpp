#pragma once
// Keeps the main window's size, position and flags across runs (".window-state.json" in the
// application data directory); the overlay windows are left out.
#include "platform/base/result.hpp"
#include "platform/webview/app.hpp"

#include <optional>
#include <string>

namespace quenzar::integration {

// Restores the stored state of every tracked window and remembers to save it when the window is
// closed or the program exits. Main thread.
Status register_window_state(fw::App& app);

// Saves the state of the tracked windows that still exist. Main thread; a no-op before registration.
void save_window_state(fw::App& app);

}  // namespace quenzar::integration
