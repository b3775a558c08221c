#include "apps/desktop/integration/window_state_module.hpp"

#include "apps/desktop/integration/window_state.hpp"

#include "platform/log/log.hpp"
#include "platform/webview/state.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

namespace quenzar::integration {

namespace {

constexpr const char* kTarget = "quenzar_hud_lib::window_state";

struct WindowStateModule {
  std::filesystem::path file;
  WindowStates states;  // the last known state of every tracked window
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

struct CloseWatch {
  std::shared_ptr<WindowStateModule> module;
  std::string label;
};

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* watch = static_cast<CloseWatch*>(data);
  watch->module->states[watch->label] = capture(GTK_WINDOW(widget));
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
    if (auto it = module->states.find(def.label); it != module->states.end()) apply(w, it->second);
    g_signal_connect_data(w, "delete-event", G_CALLBACK(on_delete), new CloseWatch{module, def.label},
                          [](gpointer data, GClosure*) { delete static_cast<CloseWatch*>(data); },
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
      module->states[def.label] = capture(w);
      any = true;
    }
  }
  if (!any) return;
  if (auto saved = save_window_states(module->file, module->states); !saved)
    log::warn(kTarget, "window_state: cannot save {}: {}", module->file.string(), saved.error().full());
}

}  // namespace quenzar::integration
