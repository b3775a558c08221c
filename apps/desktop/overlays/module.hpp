#pragma once
// The overlays area as a module: the overlay state shared by its commands, the layer-shell step
// of the set-up sequence, and the commands overlay_backend, overlay_support, overlay_place and
// enable_gnome_overlay_extension.
#include "apps/desktop/core/module.hpp"

namespace quenzar::overlays {

core::Module module();

}  // namespace quenzar::overlays
