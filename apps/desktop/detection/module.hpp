#pragma once
// The meeting-detection area as a module: the detector's commands (start, stop, snapshot, one-off
// scan), the screen-share state command, and the screen-share watch started at set-up. Its exit
// step ends every detection thread's work and kills the pw-dump child.
#include "apps/desktop/core/module.hpp"

namespace quenzar::detection {

core::Module module();

}  // namespace quenzar::detection
