#pragma once
// Turns the overlay windows into layer surfaces when the compositor and gtk-layer-shell allow it
// (the library is opened at run time, never linked), else titles them for the GNOME Shell
// extension. Errors: every failure falls back to top-level windows with one log line.
// Threading: main thread only, once, before any overlay is shown.
#include "apps/desktop/overlays/overlay_state.hpp"
#include "platform/base/result.hpp"

#include <functional>
#include <string_view>

namespace quenzar::overlays {

inline constexpr const char* kLayerShellLibrary = "libgtk-layer-shell.so.0";

// One entry point of an opened library. A null address is a failure too: calling it would crash.
Result<void*> layer_shell_symbol(void* handle, const char* name);

// The overlay window of a label, or nullptr.
using WindowLookup = std::function<GtkWindow*(std::string_view label)>;

// Sets GDK_WAYLAND and LAYER_SHELL of `state`. `library` is the file name to open.
void apply_layer_shell(OverlayState& state, const WindowLookup& window_of, const char* library = kLayerShellLibrary);

}  // namespace quenzar::overlays
