#pragma once
// Global shortcuts as a module: the X11 global-shortcut service (registered at its place in the
// set-up sequence), the process's portal session, and the commands that bind shortcuts through
// the portal, tell the page which backend to use and keep the GNOME keybindings.
#include "apps/desktop/core/module.hpp"

namespace quenzar::shortcuts {

core::Module module();

}  // namespace quenzar::shortcuts
