#pragma once
// Desktop integration: window-state persistence of the main window, the autostart entry, the
// small desktop commands (token file, shortcut launch line, settings programs, fixed answers), the
// desktop entry with the URL scheme, and the AppImage's deep-link registration.
#include "apps/desktop/core/module.hpp"

namespace quenzar::integration {

core::Module module();

// The desktop entry and the quenzar: scheme (set-up step after the overlay windows' look-up).
core::Module desktop_entry_module();

// The AppImage's deep-link registration (set-up step after the daemon start).
core::Module appimage_deep_link_module();

}  // namespace quenzar::integration
