#pragma once
// Desktop integration: window-state persistence of the main window, the autostart entry, and the
// small desktop commands (token file, shortcut launch line, settings programs, fixed answers).
#include "apps/desktop/core/module.hpp"

namespace quenzar::integration {

core::Module module();

}  // namespace quenzar::integration
