// The main window's state watched through GTK signals, saved at close and exit, and restored
// within the monitors and the window's size limits, with the commands to save and restore it.
#include "apps/desktop/integration/window_state_module.hpp"

#include "apps/desktop/integration/window_state.hpp"

#include "platform/log/log.hpp"
#include "platform/webview/modules/program_hooks.hpp"
#include "platform/webview/modules/window_bounds.hpp"
#include "platform/webview/state.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

namespace quenzar::integration {

namespace {

constexpr const char* kTarget = "quenzar_hud_lib::integration::window_state";

// A restored state the window has not taken yet. The X server answers a resize asynchronously;
// until then GTK reports the size from before the restore, and a program that ends in between
// (or is busy) must not store that size over the one it restored.
struct PendingRestore {
  WindowState state;
  int width_before = 0, height_before = 0;
};

struct WindowStateModule {
  std::filesystem::path file;
  WindowStates states;  // the last known state of every tracked window
  std::map<std::string, PendingRestore> pending;
};

WindowState capture(GtkWindow* w) {
  WindowState s;
  gtk_window_get_size(w, &s.width, &s.height);
  gtk_window_get_position(w, &s.x, &s.y);
  s.maximized = gtk_window_is_maximized(w);
  s.visible = gtk_widget_get_visible(GTK_WIDGET(w));
  s.decorated = gtk_window_get_decorated(w);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  s.fullscreen = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return s;
}

using namespace fw::modules;

const fw::WindowDefinition* definition_of(fw::App& app, std::string_view label) {
  for (const auto& def : app.settings().windows)
    if (def.label == label) return &def;
  return nullptr;
}

std::vector<Rect> monitor_rects() {
  std::vector<Rect> out;
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0, n = display ? gdk_display_get_n_monitors(display) : 0; i < n; ++i) {
    GdkRectangle g{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
    out.push_back(Rect{g.x, g.y, g.width, g.height});
  }
  return out;
}

// The stored state comes from a file that anything of the user's may have written: the size is
// held within the window's limits, and the position is taken only where the window would touch a
// monitor (as a page's set_position is), so that no file can put the window out of reach.
WindowState bounded(WindowState s, const fw::WindowDefinition* def) {
  const auto limit = [](std::int32_t value, std::optional<double> low, std::optional<double> high) {
    const double lowest = std::max(1.0, low.value_or(1.0));
    const double highest = std::min(static_cast<double>(kMaxWindowEdge), high.value_or(kMaxWindowEdge));
    return static_cast<std::int32_t>(std::clamp(static_cast<double>(value), lowest, std::max(lowest, highest)));
  };
  s.width = limit(s.width, def ? def->min_width : std::nullopt, def ? def->max_width : std::nullopt);
  s.height = limit(s.height, def ? def->min_height : std::nullopt, def ? def->max_height : std::nullopt);
  return s;
}

bool position_reachable(const WindowState& s) {
  return !check_window_position(s.x, s.y, Rect{0, 0, s.width, s.height}, monitor_rects());
}

void apply(GtkWindow* w, const fw::WindowDefinition* def, const WindowState& stored, std::uint32_t flags = kStateAll) {
  const WindowState s = bounded(stored, def);
  if (flags & kStateDecorations) gtk_window_set_decorated(w, s.decorated);
  if (flags & kStateSize) gtk_window_resize(w, s.width, s.height);
  if ((flags & kStatePosition) && position_reachable(s)) gtk_window_move(w, s.x, s.y);
  if ((flags & kStateMaximized) && s.maximized) gtk_window_maximize(w);
  if ((flags & kStateFullscreen) && s.fullscreen) gtk_window_fullscreen(w);
  if ((flags & kStateVisible) && !s.visible) gtk_widget_hide(GTK_WIDGET(w));
}

// The parts named by `flags` taken from `now`, the others kept as stored.
WindowState merge(WindowState stored, const WindowState& now, std::uint32_t flags) {
  if (flags & kStateSize) stored.width = now.width, stored.height = now.height;
  if (flags & kStatePosition) stored.x = now.x, stored.y = now.y;
  if (flags & kStateMaximized) stored.maximized = now.maximized;
  if (flags & kStateVisible) stored.visible = now.visible;
  if (flags & kStateDecorations) stored.decorated = now.decorated;
  if (flags & kStateFullscreen) stored.fullscreen = now.fullscreen;
  return stored;
}

// What to store for a window: the restored state while it is still on its way, else what it shows.
WindowState current_state(WindowStateModule& module, const std::string& label, GtkWindow* w) {
  if (auto it = module.pending.find(label); it != module.pending.end()) return it->second.state;
  return capture(w);
}

struct WindowWatch {
  std::shared_ptr<WindowStateModule> module;
  std::string label;
};

// A configure event with another size than before the restore: the window has taken a size of its
// own (the restored one, or what the window manager or the user chose), so what it shows counts.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* watch = static_cast<WindowWatch*>(data);
  auto& pending = watch->module->pending;
  if (auto it = pending.find(watch->label);
      it != pending.end() && (event->width != it->second.width_before || event->height != it->second.height_before))
    pending.erase(it);
  return FALSE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* watch = static_cast<WindowWatch*>(data);
  watch->module->states[watch->label] = current_state(*watch->module, watch->label, GTK_WINDOW(widget));
  if (auto saved = save_window_states(watch->module->file, watch->module->states); !saved)
    log::warn(kTarget, "window_state: cannot save {}: {}", watch->module->file.string(), saved.error().full());
  return FALSE;  // the window closes as usual
}

}  // namespace

// The framework's window-state commands (filename, save_window_state, restore_state) reach the
// same file.
Status register_window_state_commands(fw::App& app);

Status register_window_state(fw::App& app) {
  auto module = std::make_shared<WindowStateModule>();
  module->file = std::filesystem::path(app.paths().app_data_dir) / kWindowStateFile;
  module->states = load_window_states(module->file);
  if (!app.state().manage(module)) return Error("the window-state module is already registered");
  if (auto r = register_window_state_commands(app); !r) return r;
  for (const auto& def : app.settings().windows) {
    if (!window_state_tracked(def.label)) continue;
    GtkWindow* w = app.window(def.label);
    if (w == nullptr) continue;
    if (auto it = module->states.find(def.label); it != module->states.end()) {
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      apply(w, &def, it->second);
      // A shown window takes the new size only when the X server answers.
      const WindowState restored = bounded(it->second, &def);
      if (gtk_widget_get_mapped(GTK_WIDGET(w)) && (width != restored.width || height != restored.height))
        module->pending[def.label] = PendingRestore{restored, width, height};
    }
    const auto free_watch = [](gpointer data, GClosure*) { delete static_cast<WindowWatch*>(data); };
    g_signal_connect_data(w, "configure-event", G_CALLBACK(on_configure), new WindowWatch{module, def.label},
                          free_watch, GConnectFlags(0));
    g_signal_connect_data(w, "delete-event", G_CALLBACK(on_delete), new WindowWatch{module, def.label}, free_watch,
                          GConnectFlags(0));
  }
  return Ok{};
}

namespace {

Status save_flagged(fw::App& app, std::uint32_t flags) {
  auto module = app.state().try_get<WindowStateModule>();
  if (!module) return Ok{};
  bool any = false;
  for (const auto& def : app.settings().windows) {
    if (!window_state_tracked(def.label)) continue;
    if (GtkWindow* w = app.window(def.label)) {
      const auto stored = module->states.find(def.label);
      const WindowState now = current_state(*module, def.label, w);
      module->states[def.label] = stored == module->states.end() ? now : merge(stored->second, now, flags);
      any = true;
    }
  }
  if (!any) return Ok{};
  return save_window_states(module->file, module->states);
}

Status restore_flagged(fw::App& app, std::string_view label, std::uint32_t flags) {
  auto module = app.state().try_get<WindowStateModule>();
  GtkWindow* w = app.window(label);
  if (!module || !w) return Ok{};
  if (!window_state_tracked(label)) return Error("the state of the window " + std::string(label) + " is not kept");
  const auto it = module->states.find(std::string(label));
  if (it == module->states.end()) return Error("no state of the window " + std::string(label) + " is stored");
  apply(w, definition_of(app, label), it->second, flags);
  return Ok{};
}

}  // namespace

Status register_window_state_commands(fw::App& app) {
  auto store = std::make_shared<WindowStateStore>(WindowStateStore{kWindowStateFile, save_flagged, restore_flagged});
  if (!app.state().manage(store)) return Error("the window-state commands are already registered");
  return Ok{};
}

void save_window_state(fw::App& app) {
  auto module = app.state().try_get<WindowStateModule>();
  if (!module) return;
  if (auto saved = save_flagged(app, kStateAll); !saved)
    log::warn(kTarget, "window_state: cannot save {}: {}", module->file.string(), saved.error().full());
}

}  // namespace quenzar::integration
