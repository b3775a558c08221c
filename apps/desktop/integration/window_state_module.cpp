#include "apps/desktop/integration/window_state_module.hpp"

#include "apps/desktop/integration/window_state.hpp"

#include "platform/log/log.hpp"
#include "platform/webview/state.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <memory>

namespace quenzar::integration {

namespace {

constexpr const char* kTarget = "quenzar_hud_lib::window_state";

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

void apply(GtkWindow* w, const WindowState& s) {
  gtk_window_set_decorated(w, s.decorated);
  gtk_window_resize(w, s.width, s.height);
  gtk_window_move(w, s.x, s.y);
  if (s.maximized) gtk_window_maximize(w);
  if (s.fullscreen) gtk_window_fullscreen(w);
  if (!s.visible) gtk_widget_hide(GTK_WIDGET(w));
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

Status register_window_state(fw::App& app) {
  auto module = std::make_shared<WindowStateModule>();
  module->file = std::filesystem::path(app.paths().app_data_dir) / kWindowStateFile;
  module->states = load_window_states(module->file);
  if (!app.state().manage(module)) return Error("the window-state module is already registered");
  for (const auto& def : app.settings().windows) {
    if (!window_state_tracked(def.label)) continue;
    GtkWindow* w = app.window(def.label);
    if (w == nullptr) continue;
    if (auto it = module->states.find(def.label); it != module->states.end()) {
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      apply(w, it->second);
      // A shown window takes the new size only when the X server answers.
      if (gtk_widget_get_mapped(GTK_WIDGET(w)) && (width != it->second.width || height != it->second.height))
        module->pending[def.label] = PendingRestore{it->second, width, height};
    }
    const auto free_watch = [](gpointer data, GClosure*) { delete static_cast<WindowWatch*>(data); };
    g_signal_connect_data(w, "configure-event", G_CALLBACK(on_configure), new WindowWatch{module, def.label},
                          free_watch, GConnectFlags(0));
    g_signal_connect_data(w, "delete-event", G_CALLBACK(on_delete), new WindowWatch{module, def.label}, free_watch,
                          GConnectFlags(0));
  }
  return Ok{};
}

void save_window_state(fw::App& app) {
  auto module = app.state().try_get<WindowStateModule>();
  if (!module) return;
  bool any = false;
  for (const auto& def : app.settings().windows) {
    if (!window_state_tracked(def.label)) continue;
    if (GtkWindow* w = app.window(def.label)) {
      module->states[def.label] = current_state(*module, def.label, w);
      any = true;
    }
  }
  if (!any) return;
  if (auto saved = save_window_states(module->file, module->states); !saved)
    log::warn(kTarget, "window_state: cannot save {}: {}", module->file.string(), saved.error().full());
}

}  // namespace quenzar::integration
