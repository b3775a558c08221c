// The tray icon's StatusNotifierItem and dbusmenu objects: their properties, the menu layout with
// its changes, clicks and menu events, and registration with the watcher.
#include "platform/webview/modules/status_notifier.hpp"

#include "platform/webview/modules/image.hpp"

#include "platform/log/log.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>

namespace quenzar::fw::modules {

namespace {

// Shows a tray icon by exporting two D-Bus objects, one for the icon and one for its menu, and
// announcing the first to the desktop's watcher. The constructor exports both and observes the
// menus; register_item then makes the announcement and, after its first success, repeats it when
// the watcher comes back. The desktop reads properties and layouts, answered from look_, and
// changed sends the signals that make it read again. Clicks and scrolling reach the window as tray
// events, while menu clicks go to activate_item. Menu ids are item serials, with 0 for the root.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// GDBus checks calls and property reads against this description before the handlers run, so they
// unpack arguments without testing their types. A new method or property needs an entry here and a
// branch in item_call or item_property, whose last cases take whatever is not named before.
constexpr const char* kItemXml = R"xml(<node><interface name="org.kde.StatusNotifierItem">
<property name="Category" type="s" access="read"/><property name="Id" type="s" access="read"/>
<property name="Title" type="s" access="read"/><property name="Status" type="s" access="read"/>
<property name="WindowId" type="i" access="read"/><property name="IconName" type="s" access="read"/>
<property name="IconPixmap" type="a(iiay)" access="read"/><property name="OverlayIconName" type="s" access="read"/>
<property name="OverlayIconPixmap" type="a(iiay)" access="read"/><property name="AttentionIconName" type="s" access="read"/>
<property name="AttentionIconPixmap" type="a(iiay)" access="read"/><property name="AttentionMovieName" type="s" access="read"/>
<property name="ToolTip" type="(sa(iiay)ss)" access="read"/><property name="ItemIsMenu" type="b" access="read"/>
<property name="Menu" type="o" access="read"/>
<method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
<signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewAttentionIcon"/><signal name="NewOverlayIcon"/>
<signal name="NewToolTip"/><signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface></node>)xml";

// The same contract for menu_call and menu_property: their unnamed last cases are AboutToShowGroup
// and IconThemePath, so anything added here needs a branch ahead of those.
constexpr const char* kMenuXml = R"xml(<node><interface name="com.canonical.dbusmenu">
<property name="Version" type="u" access="read"/><property name="TextDirection" type="s" access="read"/>
<property name="Status" type="s" access="read"/><property name="IconThemePath" type="as" access="read"/>
<method name="GetLayout"><arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
<arg type="as" name="propertyNames" direction="in"/><arg type="u" name="revision" direction="out"/>
<arg type="(ia{sv}av)" name="layout" direction="out"/></method>
<method name="GetGroupProperties"><arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
<arg type="a(ia{sv})" name="properties" direction="out"/></method>
<method name="GetProperty"><arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
<arg type="v" name="value" direction="out"/></method>
<method name="Event"><arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
<arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/></method>
<method name="EventGroup"><arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/></method>
<method name="AboutToShow"><arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/></method>
<method name="AboutToShowGroup"><arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
<arg type="ai" name="idErrors" direction="out"/></method>
<signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/></signal>
<signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
</interface></node>)xml";

// Numbers the object paths across the whole process, so two trays on one connection never ask for
// the same path.
std::atomic<unsigned> g_next_tray{1};

GDBusInterfaceInfo* interface_info(const char* xml, const char* name) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  // The lookup only borrows from the node, so the interface needs its own reference before the
  // node is released.
  GDBusInterfaceInfo* info = g_dbus_interface_info_ref(g_dbus_node_info_lookup_interface(node, name));
  g_dbus_node_info_unref(node);
  return info;
}

// a(iiay): the icon as ARGB32 in network byte order.
GVariant* pixmaps(const std::shared_ptr<const ImageData>& icon) {
  // No icon gives an empty array, which still has the type the property declares.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (icon) {
    std::vector<std::uint8_t> argb(icon->rgba.size());
    // Moves alpha from the end of each pixel to its front: the bytes 10 20 30 255 become 255 10 20
    // 30. Writing byte by byte gives network order on any machine. The bound stops before an
    // incomplete last pixel.
    for (std::size_t i = 0; i + 3 < icon->rgba.size(); i += 4) {
      argb[i] = icon->rgba[i + 3];
      argb[i + 1] = icon->rgba[i];
      argb[i + 2] = icon->rgba[i + 1];
      argb[i + 3] = icon->rgba[i + 2];
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(icon->width), static_cast<gint32>(icon->height), bytes);
  }
  return g_variant_builder_end(&list);
}

bool wanted(GVariant* names, const char* name) {
  // In dbusmenu an empty name list asks for every property. GetProperty passes null for the same
  // effect.
  if (!names || g_variant_n_children(names) == 0) return true;
  for (gsize i = 0, n = g_variant_n_children(names); i < n; ++i) {
    const gchar* s = nullptr;
    g_variant_get_child(names, i, "&s", &s);
    if (g_str_equal(s, name)) return true;
  }
  return false;
}

// Cuts a GTK accelerator into its modifiers and its key: "<Control><Shift>q" gives "Control" (the
// ">" is at 8), "Shift" (the ">" is at 15), then "q" from position 16. Without modifiers the whole
// text is the one part.
std::vector<std::string> split_accelerator(const std::string& gtk) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < gtk.size() && gtk[at] == '<') {
    const auto end = gtk.find('>', at);
    out.push_back(gtk.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  out.push_back(gtk.substr(at));
  return out;
}

// Builds the property map of one item, limited to `names`, as a floating variant for the caller to
// consume or sink. The root and separators return early with a single property, since they have no
// label or state to show.
GVariant* item_properties(const MenuItem& item, bool root, GVariant* names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  const auto add = [&](const char* name, GVariant* value) {
    if (wanted(names, name))
      g_variant_builder_add(&props, "{sv}", name, value);
    else
      g_variant_unref(g_variant_ref_sink(value));
  };
  if (root) {
    add("children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&props);
  }
  if (item.kind == ItemKind::Predefined && item.action == PredefinedAction::Separator) {
    add("type", g_variant_new_string("separator"));
    return g_variant_builder_end(&props);
  }
  add("label", g_variant_new_string(item.text.c_str()));
  add("enabled", g_variant_new_boolean(item.enabled));
  add("visible", g_variant_new_boolean(TRUE));
  if (item.kind == ItemKind::Check) {
    add("toggle-type", g_variant_new_string("checkmark"));
    add("toggle-state", g_variant_new_int32(item.checked ? 1 : 0));
  }
  if (item.kind == ItemKind::Submenu) add("children-display", g_variant_new_string("submenu"));
  if (item.accelerator) {
    // The outer array lists key combinations and the inner one the keys of a combination, so
    // Control with q is sent as [["Control", "q"]].
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("aas"));
    g_variant_builder_open(&keys, G_VARIANT_TYPE("as"));
    for (const auto& part : split_accelerator(*item.accelerator)) g_variant_builder_add(&keys, "s", part.c_str());
    g_variant_builder_close(&keys);
    add("shortcut", g_variant_builder_end(&keys));
  }
  if (item.icon) {
    // The menu takes its icons as PNG data, unlike the raw pixels of the tray icon. If the
    // encoding fails, the item is sent without an icon.
    GdkPixbuf* pixbuf = pixbuf_of(*item.icon);
    gchar* png = nullptr;
    gsize size = 0;
    if (gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr)) {
      add("icon-data", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, png, size, 1));
      // The variant made its own copy of the bytes, so the buffer can go now.
      g_free(png);
    }
    g_object_unref(pixbuf);
  }
  return g_variant_builder_end(&props);
}

// Builds the (id, properties, children) tree of dbusmenu by recursion. A negative depth takes in
// all levels, 0 no children, and a positive one counts down: depth 1 on the root lists its direct
// items, each built with depth 0 and so with an empty child list. A submenu cut off this way still
// carries children-display, which tells the desktop there is more to ask for.
GVariant* layout(const MenuItem& item, bool root, int depth, GVariant* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0)
    for (const auto& child : item.items)
      g_variant_builder_add(&children, "v", layout(*child, false, depth < 0 ? -1 : depth - 1, names));
  // The root answers as 0 whatever its own serial, matching item_of. The format consumes both the
  // floating property map and the children builder.
  return g_variant_new("(i@a{sv}av)", root ? 0 : item.serial, item_properties(item, root, names), &children);
}

}  // namespace

// GDBus takes plain function pointers and hands the item back as user data, hence static
// functions. Being nested gives them access to the item's private members.
struct StatusNotifierItem::Calls {
  // Turns a menu id into its item, or null when there is no menu or the id is no longer in it. The
  // desktop may still hold ids from an older layout, so callers have to handle null.
  static std::shared_ptr<MenuItem> item_of(StatusNotifierItem& self, gint32 id) {
    if (!self.look_.menu) return nullptr;
    return id == 0 ? self.look_.menu : find_serial(self.look_.menu, id);
  }

  // Forwards each method of the icon to the window as one tray event. Activate is the left button,
  // SecondaryActivate the middle one, and ContextMenu, the only method left, the right one.
  static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<StatusNotifierItem*>(data);
    json event{{"id", self.look_.id}};
    if (g_str_equal(method, "Scroll")) {
      gint32 delta = 0;
      const gchar* orientation = nullptr;
      g_variant_get(parameters, "(i&s)", &delta, &orientation);
      // Compared without regard to case, and any other orientation counts as vertical: a delta of
      // 120 with "Horizontal" gives x 120 and y 0.
      const bool horizontal = g_ascii_strcasecmp(orientation, "horizontal") == 0;
      event["type"] = "Wheel";
      event["delta"] = {{"x", horizontal ? delta : 0}, {"y", horizontal ? 0 : delta}};
    } else {
      gint32 x = 0, y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      event["type"] = "Click";
      event["button"] = g_str_equal(method, "Activate")            ? "Left"
                        : g_str_equal(method, "SecondaryActivate") ? "Middle"
                                                                   : "Right";
      // The call carries only coordinates, with no separate press and release, so a click is
      // reported once, as already released.
      event["buttonState"] = "Up";
      event["position"] = {{"x", x}, {"y", y}};
    }
    self.app_.emit_to(self.window_, kTrayEvent, event);
    // An empty answer is still needed: without one the caller would wait for its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Answers from look_ as it stands at the time of the read. Each branch must return exactly the
  // type declared in kItemXml.
  static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer data) {
    auto& self = *static_cast<StatusNotifierItem*>(data);
    const TrayLook& look = self.look_;
    if (g_str_equal(name, "Category")) return g_variant_new_string("ApplicationStatus");
    if (g_str_equal(name, "Id")) return g_variant_new_string(look.id.c_str());
    if (g_str_equal(name, "Title")) return g_variant_new_string(look.title.c_str());
    // A hidden icon stays exported and registered; Passive asks the desktop not to show it.
    if (g_str_equal(name, "Status")) return g_variant_new_string(look.visible ? "Active" : "Passive");
    if (g_str_equal(name, "WindowId")) return g_variant_new_int32(0);
    if (g_str_equal(name, "IconPixmap")) return pixmaps(look.icon);
    if (g_str_equal(name, "OverlayIconPixmap") || g_str_equal(name, "AttentionIconPixmap")) return pixmaps(nullptr);
    if (g_str_equal(name, "ToolTip")) {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
      // The fields are icon name, icon pixels, title and description. The tooltip text goes in as
      // the title, and the rest stays empty.
      return g_variant_new("(sa(iiay)ss)", "", &none, look.tooltip.c_str(), "");
    }
    // True asks the desktop to open the menu on a left click instead of calling Activate. Without
    // a menu it stays false whatever the setting says.
    if (g_str_equal(name, "ItemIsMenu")) return g_variant_new_boolean(look.menu && look.menu_on_left_click);
    // An object path may not be empty, so "/" says that there is no menu.
    if (g_str_equal(name, "Menu")) return g_variant_new_object_path(look.menu ? self.menu_path_.c_str() : "/");
    return g_variant_new_string("");  // the icon and movie names: none, the pixmaps carry the icon
  }

  // Answers the menu's methods. Each branch must answer its invocation exactly once and return, or
  // control runs on into the AboutToShowGroup code at the end.
  static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<StatusNotifierItem*>(data);
    if (g_str_equal(method, "GetLayout")) {
      gint32 parent = 0, depth = -1;
      GVariant* names = nullptr;
      // "@as" hands over a reference, so both the error path and the normal one have to release
      // `names`.
      g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
      auto item = item_of(self, parent);
      if (!item) {
        g_variant_unref(names);
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d",
                                                     parent);
      }
      GVariant* tree = layout(*item, parent == 0, depth, names);
      g_variant_unref(names);
      // The revision is the one last sent with LayoutUpdated, which lets the desktop match a
      // layout to the signal that announced it.
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", self.revision_, tree));
    }
    if (g_str_equal(method, "GetGroupProperties")) {
      GVariant *ids = nullptr, *names = nullptr;
      g_variant_get(parameters, "(@ai@as)", &ids, &names);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      for (gsize i = 0, n = g_variant_n_children(ids); i < n; ++i) {
        gint32 id = 0;
        g_variant_get_child(ids, i, "i", &id);
        // An unknown id is left out of the answer, so one outdated id does not fail the whole
        // group.
        if (auto item = item_of(self, id))
          g_variant_builder_add(&out, "(i@a{sv})", id, item_properties(*item, id == 0, names));
      }
      g_variant_unref(ids);
      g_variant_unref(names);
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    }
    if (g_str_equal(method, "GetProperty")) {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &name);
      auto item = item_of(self, id);
      // Builds the full set, as null names want everything, and picks one value from it. A missing
      // item and a property the item does not have both end in the error below.
      GVariant* props = item ? g_variant_ref_sink(item_properties(*item, id == 0, nullptr)) : nullptr;
      GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
      if (props) g_variant_unref(props);
      if (!value)
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                     "no property %s of item %d", name, id);
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    }
    if (g_str_equal(method, "Event") || g_str_equal(method, "EventGroup")) {
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      // Shared by both event methods. An unknown id is noted in `errors`; otherwise only "clicked"
      // on a real item does anything, so notices such as "hovered" or "opened" and events on the
      // root pass without effect.
      const auto event = [&](gint32 id, const gchar* kind) {
        // Holding the shared pointer keeps the item alive through the activation, even if that
        // replaces the menu.
        auto item = item_of(self, id);
        if (!item) return g_variant_builder_add(&errors, "i", id);
        if (!g_str_equal(kind, "clicked") || id == 0) return;
        // The box is switched before the activation, so activate_item gets the item with its new
        // state: an unchecked item arrives there as checked. A disabled one keeps its state.
        if (item->kind == ItemKind::Check && item->enabled) {
          item->checked = !item->checked;
          menus_changed();
        }
        activate_item(self.app_, item, self.window_);
      };
      if (g_str_equal(method, "Event")) {
        gint32 id = 0;
        const gchar* kind = nullptr;
        // The null places skip the payload and the timestamp, which are not used.
        g_variant_get(parameters, "(i&svu)", &id, &kind, nullptr, nullptr);
        event(id, kind);
        // Event has no field for errors, so an unknown id gets the same empty answer. The builder
        // was never ended and has to be cleared to free it.
        g_variant_builder_clear(&errors);
        return g_dbus_method_invocation_return_value(invocation, nullptr);
      }
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      gint32 id = 0;
      const gchar* kind = nullptr;
      GVariant* payload = nullptr;
      guint32 time = 0;
      // The events run in the order they were sent. Each round hands over a new reference to the
      // payload, released below, while `kind` only points into the message.
      while (g_variant_iter_next(events, "(i&svu)", &id, &kind, &payload, &time)) {
        event(id, kind);
        g_variant_unref(payload);
      }
      g_variant_iter_free(events);
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    }
    // Menu changes are announced by LayoutUpdated when they happen, so nothing is left to refresh
    // at opening time.
    if (g_str_equal(method, "AboutToShow"))
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    // AboutToShowGroup: nothing ever needs an update before it is shown.
    GVariantBuilder none, unknown;
    g_variant_builder_init(&none, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&unknown, G_VARIANT_TYPE("ai"));
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai)", &ids);
    for (gsize i = 0, n = g_variant_n_children(ids); i < n; ++i) {
      gint32 id = 0;
      g_variant_get_child(ids, i, "i", &id);
      // Only ids that are not in the menu are listed; known ones need no entry in either list.
      if (!item_of(self, id)) g_variant_builder_add(&unknown, "i", id);
    }
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &none, &unknown));
  }

  // These answers are the same for every tray, so the item pointer is not used. The icon path list
  // is empty because menu icons travel as PNG data.
  static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer) {
    if (g_str_equal(name, "Version")) return g_variant_new_uint32(3);
    if (g_str_equal(name, "TextDirection")) return g_variant_new_string("ltr");
    if (g_str_equal(name, "Status")) return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
  }
};

// Exports the icon and its menu under numbered paths, such as /StatusNotifierItem/1 and
// /StatusNotifierItem/1/Menu. A failed export does not throw: its reason is kept in error_. GDBus
// and the menu observer both keep the raw `this`, so the object must stay at its address until the
// destructor has undone them. The caller only lends the bus, so a reference is taken here.
StatusNotifierItem::StatusNotifierItem(App& app, GDBusConnection* bus, std::string window, TrayLook look)
    : app_(app), bus_(G_DBUS_CONNECTION(g_object_ref(bus))), window_(std::move(window)), look_(std::move(look)) {
  const unsigned n = g_next_tray++;
  path_ = "/StatusNotifierItem/" + std::to_string(n);
  menu_path_ = path_ + "/Menu";
  // The third entry, the property setter, is null because every property is read-only.
  static const GDBusInterfaceVTable item_vtable{Calls::item_call, Calls::item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable{Calls::menu_call, Calls::menu_property, nullptr, {}};
  static GDBusInterfaceInfo* item_info = interface_info(kItemXml, kItemInterface);
  static GDBusInterfaceInfo* menu_info = interface_info(kMenuXml, kMenuInterface);
  GError* error = nullptr;
  item_id_ = g_dbus_connection_register_object(bus_, path_.c_str(), item_info, &item_vtable, this, nullptr, &error);
  // The menu is tried only once the icon is exported. This also keeps `error` null on entry to the
  // second call, as GLib requires.
  if (item_id_)
    menu_id_ =
        g_dbus_connection_register_object(bus_, menu_path_.c_str(), menu_info, &menu_vtable, this, nullptr, &error);
  if (error) {
    error_ = std::string("cannot export the tray icon: ") + error->message;
    g_error_free(error);
  }
  // Done even after a failed export, so that the destructor can always undo it.
  observer_ = watch_menus([this] { changed(Menu); });
}

// Stops everything that could call back into this object, then lets go of the bus, which the
// unregistering still needs. An id of 0 means that step never took place.
StatusNotifierItem::~StatusNotifierItem() {
  unwatch_menus(observer_);
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (menu_id_) g_dbus_connection_unregister_object(bus_, menu_id_);
  if (item_id_) g_dbus_connection_unregister_object(bus_, item_id_);
  g_object_unref(bus_);
}

// Sends one signal for each bit set in `what`, so Icon and Title together send two. Most carry no
// data and only make the desktop read the property again. The null destination broadcasts to every
// listener.
void StatusNotifierItem::changed(unsigned what) {
  const auto emit = [&](const char* interface, const char* path, const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(bus_, nullptr, path, interface, signal, args, nullptr);
  };
  if (what & Icon) emit(kItemInterface, path_.c_str(), "NewIcon", nullptr);
  if (what & Title) emit(kItemInterface, path_.c_str(), "NewTitle", nullptr);
  if (what & Tooltip) emit(kItemInterface, path_.c_str(), "NewToolTip", nullptr);
  if (what & Status)
    emit(kItemInterface, path_.c_str(), "NewStatus", g_variant_new("(s)", look_.visible ? "Active" : "Passive"));
  if (what & Menu) {
    // Raised before the signal, so the signal and the GetLayout calls it causes carry the same
    // number. Parent 0 declares the whole tree changed.
    ++revision_;
    emit(kMenuInterface, menu_path_.c_str(), "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
  }
}

// Announces the icon without blocking. `done` gets an empty text on success or else the reason,
// and is not called if the item is destroyed before the answer.
void StatusNotifierItem::register_item(std::function<void(const std::string&)> done) {
  struct Pending {
    std::weak_ptr<int> alive;
    StatusNotifierItem* self;
    std::function<void(const std::string&)> done;
  };
  // The object path is sent because the icon does not sit at the usual /StatusNotifierItem. With
  // no auto-start, a desktop without a watcher answers with an error instead of having one
  // launched. The limit is 5000 milliseconds.
  g_dbus_connection_call(
      bus_, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
      g_variant_new("(s)", path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        std::string why;
        if (error) {
          gchar* remote = g_dbus_error_get_remote_error(error);
          // Both names mean that nobody owns the watcher's name, which is the desktop's lack and
          // not a refusal. A local error such as a timeout has no remote name and takes the second
          // text.
          why = remote && (g_str_equal(remote, "org.freedesktop.DBus.Error.ServiceUnknown") ||
                           g_str_equal(remote, "org.freedesktop.DBus.Error.NameHasNoOwner"))
                    ? "no status notifier host on this desktop: org.kde.StatusNotifierWatcher is not on the session bus"
                    : std::string("the status notifier watcher refused the tray icon: ") + error->message;
          g_free(remote);
          g_error_free(error);
        }
        if (answer) g_variant_unref(answer);
        // The call cannot be cancelled, so its answer may outlive the item. This test has to come
        // before `self` is used, but after the result and error have been freed.
        if (pending->alive.expired()) return;
        StatusNotifierItem& self = *pending->self;
        // Later registrations come through here too; without the flag each would add another
        // watch.
        if (why.empty() && !self.registered_once_) {
          self.registered_once_ = true;
          // A watcher that restarts forgets its items: register again when it comes back.
          self.watch_id_ = g_bus_watch_name_on_connection(
              self.bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
              [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
                auto* item = static_cast<StatusNotifierItem*>(data);
                // GDBus also reports an owner that is already there when the watch starts. The
                // flag is still false then, so nothing is sent twice. Once the watcher has
                // vanished the flag is true, and its return clears it and registers again.
                if (!std::exchange(item->watcher_gone_, false)) return;  // the watcher we registered with
                // Nobody is waiting for this repeated registration, so a failure goes to the log.
                item->register_item([](const std::string& error) {
                  if (!error.empty()) log::warn("quenzar_fw", "tray: {}", error);
                });
              },
              [](GDBusConnection*, const gchar*, gpointer data) {
                static_cast<StatusNotifierItem*>(data)->watcher_gone_ = true;
              },
              &self, nullptr);
        }
        pending->done(why);
      },
      new Pending{alive_, this, std::move(done)});
}

}  // namespace quenzar::fw::modules
