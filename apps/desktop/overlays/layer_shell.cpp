// Loads gtk-layer-shell with dlopen and turns the overlay windows into layer surfaces, or titles
// them for the GNOME extension when that cannot be done.
#include "apps/desktop/overlays/layer_shell.hpp"

#include "platform/log/log.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>

namespace quenzar::overlays {

namespace {

// Serves as both the layer surface's namespace and the fallback window title, so "hud" is
// "quenzar-hud" on either path.
std::string label_text(std::string_view label) { return fmt::format("quenzar-{}", label); }

// Compares the display's runtime type name, so no Wayland-specific GDK header is needed. No
// default display counts as not Wayland.
bool display_is_wayland() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && std::strcmp(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") == 0;
}

// `F` is deduced from the field passed as `slot`, so the cast takes the signature declared in
// LayerShellApi. Nothing checks that signature against the library: a wrong declaration there
// compiles and fails only when called.
template <class F>
Status bind(void* handle, const char* name, F& slot) {
  QZ_TRY(void* address, layer_shell_symbol(handle, name));
  slot = reinterpret_cast<F>(address);
  return Ok{};
}

// Opens the library and checks that the compositor speaks layer shell. Once gtk_layer_is_supported
// has run, the library has hooked GTK and stays loaded for good (RTLD_NODELETE, and no dlclose).
Result<LayerShellApi> load(const char* library) {
  void* handle = dlopen(library, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    // dlerror clears its message when read, so the text is fetched once and kept.
    const char* why = dlerror();
    return Error(why ? why : "dlopen failed, but system did not report the error");
  }
  auto is_supported = layer_shell_symbol(handle, "gtk_layer_is_supported");
  if (!is_supported) {
    dlclose(handle);  // nothing of it has run yet
    return is_supported.error();
  }
  if (reinterpret_cast<gboolean (*)()>(*is_supported)() == FALSE)
    return Error("dlsym failed, but system did not report the error");
  LayerShellApi api;
  api.handle = handle;
  QZ_CHECK(bind(handle, "gtk_layer_init_for_window", api.init_for_window));
  QZ_CHECK(bind(handle, "gtk_layer_set_namespace", api.set_namespace));
  QZ_CHECK(bind(handle, "gtk_layer_set_layer", api.set_layer));
  QZ_CHECK(bind(handle, "gtk_layer_set_anchor", api.set_anchor));
  QZ_CHECK(bind(handle, "gtk_layer_set_margin", api.set_margin));
  QZ_CHECK(bind(handle, "gtk_layer_set_keyboard_mode", api.set_keyboard_mode));
  QZ_CHECK(bind(handle, "gtk_layer_set_monitor", api.set_monitor));
  return api;
}

// All three windows, or nothing: a missing or already shown overlay keeps every overlay a
// top-level window.
std::optional<std::vector<GtkWindow*>> collect_windows(const WindowLookup& window_of) {
  std::vector<GtkWindow*> windows;
  for (std::string_view label : OVERLAY_LABELS) {
    GtkWindow* window = window_of(label);
    if (!window) {
      log::warn(kOverlayLog, "overlay_shell: no GTK window for {}; overlays stay toplevels", label);
      return std::nullopt;
    }
    if (gtk_widget_get_realized(GTK_WIDGET(window))) {
      log::warn(kOverlayLog, "overlay_shell: {} already realized; overlays stay toplevels", label);
      return std::nullopt;
    }
    windows.push_back(window);
  }
  return windows;
}

// The window must not be realized yet, which collect_windows has checked, and init_for_window has
// to come before the other calls. Anchoring left and top only lets the placement code use plain
// offsets from the monitor's corner as margins.
void convert(const LayerShellApi& api, GtkWindow* window, std::string_view label) {
  api.init_for_window(window);
  api.set_namespace(window, label_text(label).c_str());
  api.set_layer(window, kLayerTop);
  api.set_anchor(window, kEdgeLeft, TRUE);
  api.set_anchor(window, kEdgeTop, TRUE);
  // Only "hud" can take keyboard focus; "pill" and "notification" never receive it.
  api.set_keyboard_mode(window, label == "hud" ? kKeyboardOnDemand : kKeyboardNone);
}

// Labels without a window are skipped here. Storing an empty optional still fills the cell, so
// layer_shell_api() returns nullptr and overlay_place takes its other route.
void fall_back(OverlayState& state, const WindowLookup& window_of) {
  for (std::string_view label : OVERLAY_LABELS) {
    if (GtkWindow* window = window_of(label)) gtk_window_set_title(window, label_text(label).c_str());
  }
  state.layer_shell.set(std::nullopt);
}

}  // namespace

Result<void*> layer_shell_symbol(void* handle, const char* name) {
  // Drops any older error, which would otherwise be reported as the reason when dlsym returns null
  // without an error of its own.
  dlerror();
  void* address = dlsym(handle, name);
  if (address) return address;
  if (const char* why = dlerror()) return Error(why);
  return Error(fmt::format("{} resolved to a null address", name));
}

void apply_layer_shell(OverlayState& state, const WindowLookup& window_of, const char* library) {
  // Set first, because state.wayland() on the next line reads this cell and an unset one counts as
  // false.
  state.gdk_wayland.set(display_is_wayland());
  if (!state.wayland()) return fall_back(state, window_of);

  auto api = load(library);
  if (!api) {
    log::info(kOverlayLog, "overlay_shell: layer-shell unavailable ({}); overlays stay toplevels", api.error().full());
    return fall_back(state, window_of);
  }
  auto windows = collect_windows(window_of);
  if (!windows) return fall_back(state, window_of);
  // `windows` was filled in OVERLAY_LABELS order with no gaps, so index i names the same overlay
  // in both.
  for (std::size_t i = 0; i < windows->size(); ++i) convert(*api, (*windows)[i], OVERLAY_LABELS[i]);
  // Published last: a thread that sees the table through layer_shell_api() also finds the windows
  // already converted.
  state.layer_shell.set(std::optional<LayerShellApi>(*api));
}

}  // namespace quenzar::overlays
