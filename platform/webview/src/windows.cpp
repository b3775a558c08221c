// Creates the windows from their definitions: web views in one shared web process, the geometry
// applied at first configure, the bridge script, and the page reset on each new document.
#include "platform/webview/src/app_impl.hpp"

#include "platform/log/log.hpp"

#include <algorithm>
#include <cmath>

namespace quenzar::fw {

namespace {

// Builds each GTK window around one WebKit view and records the pair in impl.windows, where later
// calls look up a parent window or a view whose web process they can share. create_window prepares
// the window, then the view, connects the handlers, adds the entry, and only then starts the load
// and shows the window. The handlers undo this state: a committed load resets the page, and a
// destroyed window drops its entry and resets its page too. The label ties the parts together: it
// is stored on the view as object data and read back through web_view_label.
constexpr const char* kLabelKey = "quenzar-window-label";

// An overlay that must not steal the focus when it first appears accepts it once drawn.
gboolean accept_focus_after_first_draw(GtkWidget* widget, cairo_t*, gpointer) {
  gtk_window_set_accept_focus(GTK_WINDOW(widget), TRUE);
  // Disconnects by function and data together, so the nullptr here has to match the data given
  // when create_window connected the handler.
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(accept_focus_after_first_draw), nullptr);
  // FALSE lets the draw signal go on, so the window's contents are still painted.
  return FALSE;
}

enum : unsigned { kResizable = 1, kMaximized = 2 };

gboolean apply_at_first_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  const unsigned flags = GPOINTER_TO_UINT(data);
  // The flags travel inside the pointer value itself, so there is nothing to free, and the same
  // value is needed again to find the connection.
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(apply_at_first_configure), data);
  // Maximising comes first, because a window manager may refuse to maximise a window already fixed
  // in size.
  if (flags & kMaximized) gtk_window_maximize(GTK_WINDOW(widget));
  gtk_window_set_resizable(GTK_WINDOW(widget), (flags & kResizable) != 0);
  return FALSE;
}

// A new document starts in the view: what the old page registered is gone.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // The old document is still in place before the commit, and waiting for the finish would wipe
  // what the new page registered while loading.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  static_cast<App::Impl*>(data)->reset_page(std::string(web_view_label(view)));
}

void forget_window(GtkWidget* widget, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const auto gone = std::find_if(impl->windows.begin(), impl->windows.end(),
                                 [&](const WindowEntry& e) { return GTK_WIDGET(e.window) == widget; });
  if (gone == impl->windows.end()) return;
  // Copied before the erase, which invalidates the iterator and destroys the entry that owns the
  // label.
  const std::string label = gone->label;
  impl->windows.erase(gone);
  impl->reset_page(label);
}

void apply_geometry(GtkWindow* window, const WindowDefinition& def) {
  GdkGeometry geometry{};
  int mask = 0;
  // One side given is enough; the other falls back to a value that does not constrain it. A
  // min_width of 320.4 alone gives 320 by 0, and a missing maximum becomes G_MAXSHORT, 32767.
  if (def.min_width || def.min_height) {
    geometry.min_width = static_cast<int>(std::lround(def.min_width.value_or(0)));
    geometry.min_height = static_cast<int>(std::lround(def.min_height.value_or(0)));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (def.max_width || def.max_height) {
    geometry.max_width = static_cast<int>(std::lround(def.max_width.value_or(G_MAXSHORT)));
    geometry.max_height = static_cast<int>(std::lround(def.max_height.value_or(G_MAXSHORT)));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(mask));
}

WebKitWebView* create_web_view(App::Impl& impl, const WindowDefinition& def) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Only top frames with an app-content address get the bridge script, and it runs before the
  // page's own scripts. The list must end in nullptr.
  const char* const allow[] = {"quenzar-app://*/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(def.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Every window's page runs in the first window's web process: one process to start instead of
  // four, and the pages are ours alike (a fault in one would take the others down with it).
  WebKitWebView* related = nullptr;
  for (const auto& w : impl.windows) {
    if (w.view) {
      related = w.view;
      break;
    }
  }
  // A related view takes its web context from the view it is related to, so only a view without
  // one names the context.
  auto* view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                      "user-content-manager", content, nullptr))
                       : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context,
                                                      "user-content-manager", content, nullptr));
  g_object_unref(content);
  // The view owns a copy of the label, freed with it, so the definition need not outlive this
  // call.
  g_object_set_data_full(G_OBJECT(view), kLabelKey, g_strdup(def.label.c_str()), g_free);

  if (def.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else if (def.background_color) {
    const auto& c = *def.background_color;
    const GdkRGBA color{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view, &color);
  }
  if (!def.drag_drop_enabled) gtk_drag_dest_unset(GTK_WIDGET(view));
  return view;
}

}  // namespace

// An address with a scheme passes unchanged. Otherwise all leading slashes go and one is put back,
// so "?window=hud" and "/?window=hud" give the same address, and an empty url gives the origin's
// root.
std::string window_start_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  while (url.starts_with('/')) url.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(url);
}

// Gives an empty label for a null view or one without a label. The result points into the view's
// own data, so copy it if it must outlast the view.
std::string_view web_view_label(WebKitWebView* view) {
  const auto* label = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey)) : nullptr;
  return label ? label : "";
}

void create_window(App::Impl& impl, const WindowDefinition& def) {
  GtkWidget* widget = gtk_application_window_new(impl.gtk_app);
  GtkWindow* window = GTK_WINDOW(widget);
  // Each window carries the icon itself, not only through GTK's default: desktops and tools read
  // the window's own icon.
  if (GList* icons = gtk_window_get_default_icon_list()) {
    gtk_window_set_icon_list(window, icons);
    // Frees only the list cells; the icons belong to GTK.
    g_list_free(icons);
  }

  gtk_window_set_accept_focus(window, def.focused && def.focusable);
  if (def.focusable && !def.focused)
    g_signal_connect(widget, "draw", G_CALLBACK(accept_focus_after_first_draw), nullptr);

  gtk_window_set_default_size(window, static_cast<int>(std::lround(def.width)),
                              static_cast<int>(std::lround(def.height)));
  apply_geometry(window, def);
  if (def.x && def.y)
    gtk_window_move(window, static_cast<int>(std::lround(*def.x)), static_cast<int>(std::lround(*def.y)));
  if (def.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  if (def.transparent) {
    // The visual has to be set before the window is realised, and it is null on a screen without
    // an alpha channel.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
      gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
  }

  gtk_window_set_deletable(window, def.closable);
  gtk_window_set_decorated(window, def.decorations);
  if (def.always_below) gtk_window_set_keep_below(window, TRUE);
  if (def.always_on_top) gtk_window_set_keep_above(window, TRUE);
  if (def.visible_on_all_workspaces) gtk_window_stick(window);
  if (def.fullscreen) gtk_window_fullscreen(window);
  if (def.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
  }
  // Resizable and maximised gives 1 | 2 = 3; maximised with a fixed size gives 2.
  const unsigned at_configure = (def.resizable ? kResizable : 0u) | (def.maximized ? kMaximized : 0u);
  g_signal_connect(widget, "configure-event", G_CALLBACK(apply_at_first_configure), GUINT_TO_POINTER(at_configure));

  // Only windows created earlier can be found, so a parent must come before its children. Without
  // one the window still opens, unattached.
  if (def.parent) {
    const auto parent = std::find_if(impl.windows.begin(), impl.windows.end(),
                                     [&](const WindowEntry& e) { return e.label == *def.parent; });
    if (parent != impl.windows.end())
      gtk_window_set_transient_for(window, parent->window);
    else
      log::warn(kLog, "window {}: parent window {} does not exist", def.label, *def.parent);
  }

  WebKitWebView* view = create_web_view(impl, def);
  // The handlers keep a bare pointer to impl, which must therefore outlive the window and its
  // view.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &impl);
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  g_signal_connect(widget, "destroy", G_CALLBACK(forget_window), &impl);
  impl.windows.push_back(WindowEntry{def.label, window, view});

  gtk_window_set_title(window, def.title ? def.title->c_str() : impl.settings.product_name.c_str());
  webkit_web_view_load_uri(view, window_start_url(def.url).c_str());

  if (def.visible) {
    gtk_widget_show_all(widget);
    if (def.focused) gtk_widget_grab_focus(GTK_WIDGET(view));
  } else {
    // Only the contents: the window itself stays hidden until someone shows it.
    gtk_widget_show(GTK_WIDGET(view));
  }
}

}  // namespace quenzar::fw
