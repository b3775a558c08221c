// The webview module: each window holds one web view, labelled like its window.
//   get_all_webviews -> [{label, windowLabel}]
//   webview_position -> {x, y} of the view inside its window, webview_size -> {width, height}
//                       (physical pixels)
//   internal_toggle_devtools -> opens the web inspector of the calling view, or closes it
#include "platform/webview/modules/module_support.hpp"

#include <webkit2/webkit2.h>

namespace quenzar::fw::modules {

namespace {

WebKitWebView* target_view(App& app, const ModuleInvoke& call) {
  GtkWidget* view = app.web_view(call.target_window);
  if (!view) fail("no web view is labelled " + call.target_window);
  return WEBKIT_WEB_VIEW(view);
}

void get_all_webviews(App& app, ModuleInvoke, Reply reply) {
  json out = json::array();
  for (const auto& label : app.window_labels()) out.push_back({{"label", label}, {"windowLabel", label}});
  reply.resolve(out);
}

void webview_position(App& app, ModuleInvoke call, Reply reply) {
  GtkWidget* view = GTK_WIDGET(target_view(app, call));
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(view, gtk_widget_get_toplevel(view), 0, 0, &x, &y);
  const int scale = gtk_widget_get_scale_factor(view);
  reply.resolve(json{{"x", x * scale}, {"y", y * scale}});
}

void webview_size(App& app, ModuleInvoke call, Reply reply) {
  GtkWidget* view = GTK_WIDGET(target_view(app, call));
  GtkAllocation a{};
  gtk_widget_get_allocation(view, &a);
  const int scale = gtk_widget_get_scale_factor(view);
  reply.resolve(json{{"width", std::max(a.width, 0) * scale}, {"height", std::max(a.height, 0) * scale}});
}

void internal_toggle_devtools(App& app, ModuleInvoke call, Reply reply) {
  WebKitWebView* view = target_view(app, call);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (!webkit_settings_get_enable_developer_extras(settings))
    webkit_settings_set_enable_developer_extras(settings, TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  const bool open = webkit_web_inspector_get_web_view(inspector) != nullptr;
  if (open)
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
  reply.resolve(!open);
}

constexpr Command kCommands[] = {
    {"get_all_webviews", get_all_webviews},
    {"internal_toggle_devtools", internal_toggle_devtools},
    {"webview_position", webview_position},
    {"webview_size", webview_size},
};

}  // namespace

extern const Module kWebviewModule{"webview", kCommands};

}  // namespace quenzar::fw::modules
