// The window module, acting on the calling window (or on the window a "label" argument names,
// when that window may itself call the command). Positions and sizes are answered in physical
// pixels (the monitor's scale applied); setters take {x, y} or {width, height} with an optional
// "type": "Logical" (the default) or "Physical".
//   queries: title, scale_factor, inner/outer_position, inner/outer_size, is_* flags, theme
//            ("light" or "dark"), current/primary_monitor, available_monitors,
//            monitor_from_point {x, y}, cursor_position, get_all_windows (labels)
//   actions: show, hide, set_focus, minimize, unminimize, internal_toggle_maximize,
//            set_title {value}, set_position {value}, set_size {value}, start_dragging
//   activity_name, scene_identifier: Android and iOS notions, without a counterpart here
// Sizes are held to 1..16384 and positions to the monitors' extent widened by the window's size.
#include "platform/webview/modules/module_support.hpp"
#include "platform/webview/modules/window_bounds.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <cmath>
#include <string>

namespace quenzar::fw::modules {

namespace {

// Resolves the call's target label to its window and leaves through fail when the app has none, so
// handlers use the result without a null check.
GtkWindow* target(App& app, const ModuleInvoke& call) {
  GtkWindow* w = app.window(call.target_window);
  if (!w) fail("no window is labelled " + call.target_window);
  return w;
}

// Searches the configured windows by label. The result points into the settings' own list and is
// null for a label that list does not hold, so callers need an answer for that case.
const WindowDefinition* definition(App& app, const std::string& label) {
  for (const auto& def : app.settings().windows)
    if (def.label == label) return &def;
  return nullptr;
}

// The factor between GTK's logical pixels and physical ones. Handlers multiply by it when they
// answer, and logical_pair divides by it when a page passes physical values.
int scale_of(GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); }

// The GdkWindow exists only once the widget is realized. Before that no state bit is set, so
// minimized and fullscreen answer false instead of passing null to GDK.
GdkWindowState state_of(GtkWindow* w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

// Takes logical pixels and answers physical ones: (100, 50) at scale 2 becomes {x: 200, y: 100}.
// Values that are already physical must not go through here, or they are scaled twice.
json xy(int x, int y, int scale) { return json{{"x", x * scale}, {"y", y * scale}}; }
json wh(int w, int h, int scale) { return json{{"width", w * scale}, {"height", h * scale}}; }

// A null monitor becomes JSON null, so callers can pass a GDK lookup straight in, found or not.
// The scale applied is the monitor's own, not that of the calling window.
json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle g{}, work{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &work);
  const int scale = gdk_monitor_get_scale_factor(m);
  // GDK may not know the model. The string belongs to the monitor and is copied into the JSON, so
  // it is not freed here.
  const char* model = gdk_monitor_get_model(m);
  return json{{"name", model ? json(model) : json(nullptr)},
              {"position", xy(g.x, g.y, scale)},
              {"size", wh(g.width, g.height, scale)},
              {"workArea", {{"position", xy(work.x, work.y, scale)}, {"size", wh(work.width, work.height, scale)}}},
              {"scaleFactor", scale}};
}

// The pointers are borrowed from the display: nobody unrefs them, and they are meant for use
// within the current call, since a monitor can be unplugged later. Without a display the count is
// 0 and the list is empty.
std::vector<GdkMonitor*> monitors() {
  GdkDisplay* display = gdk_display_get_default();
  std::vector<GdkMonitor*> out;
  for (int i = 0, n = display ? gdk_display_get_n_monitors(display) : 0; i < n; ++i)
    out.push_back(gdk_display_get_monitor(display, i));
  return out;
}

// Logical coordinates from a {x, y} or {width, height} value, scaled down when "Physical".
std::pair<double, double> logical_pair(const Args& value, const char* a, const char* b, int scale) {
  // A missing type means Logical. Any other spelling is refused, so a typing error cannot pass as
  // unscaled values.
  const auto type = value.optional_text("type").value_or("Logical");
  if (type != "Logical" && type != "Physical") value.refuse("type", "must be \"Logical\" or \"Physical\"");
  // {x: 301, y: 150} marked Physical at scale 2 gives (150.5, 75). The fraction is kept here, and
  // the setters round only after their range checks.
  const double divisor = type == "Physical" ? scale : 1;
  return {value.number(a) / divisor, value.number(b) / divisor};
}

// --- queries --------------------------------------------------------------------------------

void title(App& app, ModuleInvoke call, Reply reply) {
  // GTK returns null for a window whose title was never set; the page then gets an empty string.
  const char* t = gtk_window_get_title(target(app, call));
  reply.resolve(t ? t : "");
}

void scale_factor(App& app, ModuleInvoke call, Reply reply) { reply.resolve(scale_of(target(app, call))); }

// The window with its frame once shown; before that, where and how large GTK will make it.
GdkRectangle outer_rect(GtkWindow* w) {
  GdkRectangle r{};
  // Both tests are needed: a realized window that is not mapped already has a GdkWindow, but the
  // window manager has not placed or framed it yet.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w)); gdk && gtk_widget_get_mapped(GTK_WIDGET(w))) {
    gdk_window_get_frame_extents(gdk, &r);
    return r;
  }
  gtk_window_get_position(w, &r.x, &r.y);
  // This size leaves out the window manager's frame, so outer_size can grow once the window is
  // shown.
  gtk_window_get_size(w, &r.width, &r.height);
  return r;
}

void outer_position(App& app, ModuleInvoke call, Reply reply) {
  GtkWindow* w = target(app, call);
  const GdkRectangle r = outer_rect(w);
  reply.resolve(xy(r.x, r.y, scale_of(w)));
}

void outer_size(App& app, ModuleInvoke call, Reply reply) {
  GtkWindow* w = target(app, call);
  const GdkRectangle r = outer_rect(w);
  reply.resolve(wh(r.width, r.height, scale_of(w)));
}

void inner_position(App& app, ModuleInvoke call, Reply reply) {
  GtkWindow* w = target(app, call);
  int x = 0, y = 0;
  // The origin is the corner of the window's own area, inside a frame the window manager draws,
  // whereas outer_rect starts at that frame. Before mapping, both positions come from
  // gtk_window_get_position and are equal.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w)); gdk && gtk_widget_get_mapped(GTK_WIDGET(w)))
    gdk_window_get_origin(gdk, &x, &y);
  else
    gtk_window_get_position(w, &x, &y);
  reply.resolve(xy(x, y, scale_of(w)));
}

void inner_size(App& app, ModuleInvoke call, Reply reply) {
  GtkWindow* w = target(app, call);
  int width = 0, height = 0;
  // This is the same measure gtk_window_resize takes, so an answer can be handed back to set_size
  // as Physical: 800x600 at scale 2 is answered as 1600x1200, which set_size divides back to
  // 800x600.
  gtk_window_get_size(w, &width, &height);
  reply.resolve(wh(width, height, scale_of(w)));
}

// Wraps a predicate as a command handler. The predicate is a template argument, so each instance
// is a plain function that fits the constexpr table. target runs before Query is entered, so an
// unknown label fails and no predicate sees a null window.
template <bool (*Query)(App&, const std::string&, GtkWindow*)>
void flag_query(App& app, ModuleInvoke call, Reply reply) {
  reply.resolve(Query(app, call.target_window, target(app, call)));
}

// Reads one flag of the window's definition through a member pointer. A window without a
// definition counts as having the flag, so minimize and internal_toggle_maximize do not refuse it
// on that ground.
bool def_flag(App& app, const std::string& label, bool WindowDefinition::*member) {
  const WindowDefinition* def = definition(app, label);
  return def ? def->*member : true;
}

// Resizability is applied at the window's first configure event; before it, the definition holds.
bool resizable(App& app, const std::string& label, GtkWindow* w) {
  return gtk_widget_get_mapped(GTK_WIDGET(w)) ? gtk_window_get_resizable(w)
                                              : def_flag(app, label, &WindowDefinition::resizable);
}
// Tests for realized, not mapped as resizable does, because the ABOVE bit lives on the GdkWindow,
// which exists from realization on.
bool always_on_top(App& app, const std::string& label, GtkWindow* w) {
  return gtk_widget_get_realized(GTK_WIDGET(w)) ? (state_of(w) & GDK_WINDOW_STATE_ABOVE) != 0
                                                : def_flag(app, label, &WindowDefinition::always_on_top);
}
bool closable(App&, const std::string&, GtkWindow* w) { return gtk_window_get_deletable(w); }
bool decorated(App&, const std::string&, GtkWindow* w) { return gtk_window_get_decorated(w); }
bool enabled(App&, const std::string&, GtkWindow* w) { return gtk_widget_get_sensitive(GTK_WIDGET(w)); }
bool focused(App&, const std::string&, GtkWindow* w) { return gtk_window_is_active(w); }
bool fullscreen(App&, const std::string&, GtkWindow* w) { return (state_of(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0; }
// Needs both the configured flag and current resizability: a window that is not resizable answers
// false even when its definition allows maximizing.
bool maximizable(App& app, const std::string& label, GtkWindow* w) {
  return def_flag(app, label, &WindowDefinition::maximizable) && resizable(app, label, w);
}
bool maximized(App&, const std::string&, GtkWindow* w) { return gtk_window_is_maximized(w); }
// The definition is the only source here; the window itself is not asked, so its parameter stays
// unnamed.
bool minimizable(App& app, const std::string& label, GtkWindow*) {
  return def_flag(app, label, &WindowDefinition::minimizable);
}
bool minimized(App&, const std::string&, GtkWindow* w) { return (state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0; }
bool visible(App&, const std::string&, GtkWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w)); }

void theme(App& app, ModuleInvoke call, Reply reply) {
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(target(app, call)));
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  // g_object_get hands over a newly allocated copy of the string, so name has to be freed after it
  // is copied into lower. It can also be null.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string lower = name ? name : "";
  g_free(name);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char holding a non-ASCII byte can have.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Either sign is enough: the preference flag, or a theme name such as "Adwaita-dark" or
  // "Arc-Dark", which matches because the name was lowercased.
  reply.resolve(prefer_dark || lower.find("dark") != std::string::npos ? "dark" : "light");
}

void current_monitor(App& app, ModuleInvoke call, Reply reply) {
  GtkWindow* w = target(app, call);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  // A realized window is located by its GdkWindow. Before that, the position GTK plans for it
  // picks the monitor.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w)))
    return reply.resolve(monitor_json(gdk_display_get_monitor_at_window(display, gdk)));
  int x = 0, y = 0;
  gtk_window_get_position(w, &x, &y);
  reply.resolve(monitor_json(gdk_display_get_monitor_at_point(display, x, y)));
}

void primary_monitor(App&, ModuleInvoke, Reply reply) {
  GdkDisplay* display = gdk_display_get_default();
  // GDK may have no primary monitor to name, and monitor_json then answers null.
  reply.resolve(monitor_json(display ? gdk_display_get_primary_monitor(display) : nullptr));
}

void available_monitors(App&, ModuleInvoke, Reply reply) {
  json out = json::array();
  for (GdkMonitor* m : monitors()) out.push_back(monitor_json(m));
  reply.resolve(out);
}

// The point is in physical pixels, as monitors are answered.
void monitor_from_point(App&, ModuleInvoke call, Reply reply) {
  const Args args(call);
  const double x = args.number("x"), y = args.number("y");
  // Each monitor's logical geometry is scaled by its own factor before the comparison. The right
  // and bottom edges are excluded, so of two 1920-wide monitors side by side at scale 1, x = 1920
  // belongs to the second alone. The first match in display order is answered.
  for (GdkMonitor* m : monitors()) {
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    const double s = gdk_monitor_get_scale_factor(m);
    if (x >= g.x * s && x < (g.x + g.width) * s && y >= g.y * s && y < (g.y + g.height) * s)
      return reply.resolve(monitor_json(m));
  }
  // A point outside every monitor is answered with null, not an error.
  reply.resolve(nullptr);
}

// Each step tolerates null from the one before, so a missing display, seat or pointer ends in the
// same failure. Callers get a device that is not null.
GdkDevice* pointer() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!device) fail("this display has no pointer");
  return device;
}

void cursor_position(App&, ModuleInvoke, Reply reply) {
  GdkScreen* screen = nullptr;
  int x = 0, y = 0;
  // pointer() fails first when there is no display, so the lookup below can use the default
  // display unchecked.
  gdk_device_get_position(pointer(), &screen, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(gdk_display_get_default(), x, y);
  // The scale is that of the monitor under the pointer, not of the calling window; without a
  // monitor the coordinates go out unscaled.
  reply.resolve(xy(x, y, m ? gdk_monitor_get_scale_factor(m) : 1));
}

void get_all_windows(App& app, ModuleInvoke, Reply reply) { reply.resolve(app.window_labels()); }

void activity_name(App&, ModuleInvoke, Reply) { unsupported("an activity name (an Android notion)"); }
void scene_identifier(App&, ModuleInvoke, Reply) { unsupported("a scene identifier (an iOS notion)"); }

// --- actions --------------------------------------------------------------------------------

// An action on the target window that answers null.
template <void (*Act)(GtkWindow*)>
void act(App& app, ModuleInvoke call, Reply reply) {
  Act(target(app, call));
  reply.resolve(nullptr);
}
// gtk_widget_show and gtk_widget_hide take a GtkWidget, so these two adapt the parameter type for
// act.
void show_window(GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); }
void hide_window(GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); }
constexpr auto show = act<show_window>;
constexpr auto hide = act<hide_window>;
// Presenting does more than focus: it also shows a hidden window and restores a minimized one.
constexpr auto set_focus = act<gtk_window_present>;
constexpr auto unminimize = act<gtk_window_deiconify>;

void minimize(App& app, ModuleInvoke call, Reply reply) {
  GtkWindow* w = target(app, call);
  // gtk_window_iconify knows nothing of the configured flag, so it has to be enforced here.
  if (!minimizable(app, call.target_window, w)) fail("the window " + call.target_window + " cannot be minimized");
  gtk_window_iconify(w);
  reply.resolve(nullptr);
}

void internal_toggle_maximize(App& app, ModuleInvoke call, Reply reply) {
  GtkWindow* w = target(app, call);
  // The test comes before either direction, so a window that is not maximizable is not restored by
  // this command either.
  if (!maximizable(app, call.target_window, w)) fail("the window " + call.target_window + " cannot be maximized");
  // GTK only asks the window manager for the change. The reply can arrive before it happens, and
  // is_maximized may still give the old state right after.
  if (gtk_window_is_maximized(w))
    gtk_window_unmaximize(w);
  else
    gtk_window_maximize(w);
  reply.resolve(nullptr);
}

void set_title(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  // GTK copies the title, so the temporary string may end with this statement.
  gtk_window_set_title(target(app, call), args.text("value").c_str());
  reply.resolve(nullptr);
}

void set_size(App& app, ModuleInvoke call, Reply reply) {
  GtkWindow* w = target(app, call);
  const Args value = Args(call).object("value");
  const auto [width, height] = logical_pair(value, "width", "height", scale_of(w));
  // The check runs on the unrounded logical size: 0.6 is refused rather than rounded up to 1. It
  // must precede the casts, because it rules out values that are not finite or do not fit an int.
  if (auto refused = check_window_size(width, height)) fail(*refused);
  gtk_window_resize(w, static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
  reply.resolve(nullptr);
}

void set_position(App& app, ModuleInvoke call, Reply reply) {
  GtkWindow* w = target(app, call);
  const Args value = Args(call).object("value");
  const auto [x, y] = logical_pair(value, "x", "y", scale_of(w));
  int width = 0, height = 0;
  // The window size, the monitor extents and the converted position are all in logical pixels, so
  // the check compares like with like. Scaling just one of them would shift the allowed range.
  gtk_window_get_size(w, &width, &height);
  std::vector<Rect> extents;
  for (GdkMonitor* m : monitors()) {
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    extents.push_back(Rect{g.x, g.y, g.width, g.height});
  }
  if (auto refused = check_window_position(x, y, Rect{0, 0, width, height}, extents)) fail(*refused);
  gtk_window_move(w, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  reply.resolve(nullptr);
}

// Hands the window to the window manager's move, as a press on a title bar does.
void start_dragging(App& app, ModuleInvoke call, Reply reply) {
  GtkWindow* w = target(app, call);
  // A move drag needs a window on screen for the window manager to take hold of.
  if (!gtk_widget_get_mapped(GTK_WIDGET(w))) fail("the window " + call.target_window + " is not shown");
  int x = 0, y = 0;
  gdk_device_get_position(pointer(), nullptr, &x, &y);
  // Button 1 is the primary button, which the window manager takes as the one held during the
  // drag. The page's call carries no GDK event, so the current time stands in for its timestamp.
  // The reply follows at once and does not wait for the drag to end.
  gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
  reply.resolve(nullptr);
}

// The names are what pages call; each is_ entry binds a predicate through flag_query. Entries
// stand in name order, so put a new one in its place.
constexpr Command kCommands[] = {
    {"activity_name", activity_name},
    {"available_monitors", available_monitors},
    {"current_monitor", current_monitor},
    {"cursor_position", cursor_position},
    {"get_all_windows", get_all_windows},
    {"hide", hide},
    {"inner_position", inner_position},
    {"inner_size", inner_size},
    {"internal_toggle_maximize", internal_toggle_maximize},
    {"is_always_on_top", flag_query<always_on_top>},
    {"is_closable", flag_query<closable>},
    {"is_decorated", flag_query<decorated>},
    {"is_enabled", flag_query<enabled>},
    {"is_focused", flag_query<focused>},
    {"is_fullscreen", flag_query<fullscreen>},
    {"is_maximizable", flag_query<maximizable>},
    {"is_maximized", flag_query<maximized>},
    {"is_minimizable", flag_query<minimizable>},
    {"is_minimized", flag_query<minimized>},
    {"is_resizable", flag_query<resizable>},
    {"is_visible", flag_query<visible>},
    {"minimize", minimize},
    {"monitor_from_point", monitor_from_point},
    {"outer_position", outer_position},
    {"outer_size", outer_size},
    {"primary_monitor", primary_monitor},
    {"scale_factor", scale_factor},
    {"scene_identifier", scene_identifier},
    {"set_focus", set_focus},
    {"set_position", set_position},
    {"set_size", set_size},
    {"set_title", set_title},
    {"show", show},
    {"start_dragging", start_dragging},
    {"theme", theme},
    {"title", title},
    {"unminimize", unminimize},
};

}  // namespace

// A const at namespace scope has internal linkage by default; extern lets other sources refer to
// the module.
extern const Module kWindowModule{"window", kCommands};

}  // namespace quenzar::fw::modules
