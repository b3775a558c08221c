// The menu module: menus and items held by rid, shown as the calling window's menu bar or as a
// pop-up. An item's activation reaches the page of the window that made it as "menu:activated"
// {id}; predefined items (Separator, Copy, Cut, Paste, SelectAll, Undo, Redo, Minimize,
// Maximize, Fullscreen, Hide, CloseWindow, Quit, About) act by themselves.
//   new {kind: "Menu" | "Submenu" | "MenuItem" | "Check" | "Icon" | "Predefined",
//        options?: {id?, text?, enabled?, checked?, accelerator?, icon?, items?: [[rid, kind]],
//                   item?: "Copy" | ...}} -> [rid, id]
//   append / prepend {rid, items: [[rid, kind]]}   insert {rid, items, position}
//   remove {rid, item: [rid, kind]}   remove_at {rid, position} -> [rid, id, kind] of the item
//   items {rid} -> [[rid, id, kind]]  get {rid, id} -> [rid, id, kind] or null
//   text / set_text, is_enabled / set_enabled, is_checked / set_checked, set_accelerator,
//   set_icon {rid, icon: rid | file | null}
//   create_default -> [rid, id]: the program's, Edit, View and Window submenus
//   set_as_window_menu {rid} -> null: the calling window's menu bar
//   popup {rid, at?: {x, y}} -> null: at the point in the calling window, else at the pointer
//   set_as_app_menu, set_as_help_menu_for_nsapp, set_as_windows_menu_for_nsapp: macOS notions
// A kind given beside a rid must be the item's own.
#include "platform/webview/main_call.hpp"
#include "platform/webview/modules/image.hpp"
#include "platform/webview/modules/menu_model.hpp"
#include "platform/webview/modules/resources.hpp"

#include "platform/webview/state.hpp"

#include <gtk/gtk.h>

#include <map>

namespace quenzar::fw::modules {

namespace {

using Item = std::shared_ptr<MenuItem>;

// The kind is compared only when the item is named by "rid", since "kind" describes that argument.
// For example {rid: 7, kind: "Check"} is refused when 7 is a Submenu; without a kind, whatever
// item the rid names is accepted.
Item item_arg(App& app, const ModuleInvoke& call, const Args& args, std::string_view key = "rid") {
  Item item = resource_arg<MenuItem>(app, call, args, "menu or menu item", key);
  if (key == "rid" && args.has("kind") && args.text("kind") != kind_name(item->kind))
    args.refuse("kind", std::string("does not match the item, a ") + kind_name(item->kind));
  return item;
}

// Menus and submenus both pass, because the handlers that edit or list items work on either; other
// kinds fail before their item list is touched.
Item menu_arg(App& app, const ModuleInvoke& call, const Args& args) {
  Item menu = item_arg(app, call, args);
  if (menu->kind != ItemKind::Menu && menu->kind != ItemKind::Submenu) fail("the item " + menu->id + " is no menu");
  return menu;
}

// An item keeps the rid it already has in the window's table. One that has none, such as a child
// made by create_default, is added under the window's current page, so reading a menu can create
// resources.
json reference(App& app, const std::string& label, const Item& item) {
  auto rid = resources(app).rid_of(label, item.get());
  return json::array(
      {rid ? *rid : resources(app).add(label, app.page_generation(label), item), item->id, kind_name(item->kind)});
}

// [rid, kind] or a bare rid naming an item of this window.
Item reference_arg(App& app, const ModuleInvoke& call, const Args& args, std::string_view key, const json& ref) {
  // Both [7, "Check"] and a bare 7 give the rid 7. An empty array is passed on as it is.
  const json rid = ref.is_array() && !ref.empty() ? ref[0] : ref;
  // The rid is wrapped in an object of its own so that resource_arg can look it up under "rid"
  // like an ordinary argument, with a prefix such as "items[].".
  const json holder{{"rid", rid}};
  const Args inner(call.command, holder, std::string(key) + "[].");
  Item item = resource_arg<MenuItem>(app, call, inner, "menu item");
  // The kind may be left out, but one that is given must be a string equal to the item's kind.
  if (ref.is_array() && ref.size() > 1 && (!ref[1].is_string() || ref[1].get<std::string>() != kind_name(item->kind)))
    args.refuse(key, "names an item with the wrong kind");
  // A Menu can therefore only be the root of a tree; nesting is done with submenus.
  if (item->kind == ItemKind::Menu) args.refuse(key, "may hold items and submenus, not whole menus");
  return item;
}

// The whole list is resolved before the caller changes anything, so one bad entry leaves the
// target menu as it was. The order is kept, and an item named twice is returned twice.
std::vector<Item> references_arg(App& app, const ModuleInvoke& call, const Args& args, std::string_view key,
                                 const MenuItem& into) {
  const json& list = args.value(key);
  if (!list.is_array()) args.refuse(key, "must be a list of [rid, kind]");
  std::vector<Item> out;
  for (const json& ref : list) {
    Item item = reference_arg(app, call, args, key, ref);
    // A cycle would make contains, find_serial and fill_gtk_menu recurse without end. If File
    // holds Recent, adding File to Recent is refused, because File already contains Recent.
    if (contains(*item, into)) args.refuse(key, "would put a menu inside itself");
    out.push_back(std::move(item));
  }
  return out;
}

// The text is checked twice: gtk_accelerator translates it, then GTK's own parser must find a key
// in the result (0 means it found none). The GTK form is returned, so "CmdOrCtrl+Shift+N" is
// stored as "<Control><Shift>n".
std::string accelerator_arg(const Args& args, std::string_view key) {
  const std::string text = args.text(key);
  auto gtk = gtk_accelerator(text);
  guint k = 0;
  GdkModifierType mods{};
  if (gtk) gtk_accelerator_parse(gtk->c_str(), &k, &mods);
  if (!gtk || k == 0) args.refuse(key, "is not a key combination (\"CmdOrCtrl+Shift+N\")");
  return *gtk;
}

// The item stays out of the resource table until the end: all arguments are checked first, then
// the icon is resolved, and only then is a rid given. A Failure on the way leaves no half-made
// item behind.
void new_item(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  const auto kind = kind_from_name(args.text("kind"));
  if (!kind) args.refuse("kind", "must be Menu, Submenu, MenuItem, Check, Icon or Predefined");
  // Missing options are read as an empty object, so the same checks run either way.
  static const json kNone = json::object();
  const Args options = args.optional_object("options").value_or(Args(call.command, kNone, "options."));
  Item item = new_menu_item(*kind, call.window_label);
  // An id from the page replaces the default one made from the serial. It is not compared with the
  // ids of other items.
  if (auto id = options.optional_text("id")) item->id = *id;
  item->enabled = options.optional_flag("enabled").value_or(true);
  if (*kind == ItemKind::Predefined) {
    // The action is given as a name, "Copy", or as an object whose single key is the name, as in
    // {"About": ...}. The value under that key is not read.
    const json& which = options.value("item");
    std::string name = which.is_string() ? which.get<std::string>() : "";
    if (which.is_object() && which.size() == 1) name = which.begin().key();
    const auto action = predefined_from_name(name);
    if (!action) {
      // These four names get an answer saying that the action is unsupported here, not that the
      // name is unknown.
      if (name == "Services" || name == "BringAllToFront" || name == "ShowAll" || name == "HideOthers")
        unsupported("the predefined menu item " + name + " (a macOS notion)");
      options.refuse("item", "names no predefined item");
    }
    item->action = *action;
    // Without a text the label comes from the action table, so CloseWindow is shown as "Close
    // Window".
    item->text = options.optional_text("text").value_or(predefined_text(*action));
  } else if (*kind != ItemKind::Menu) {
    // Submenus, normal, check and icon items need a text; a Menu has no label and skips this.
    item->text = options.text("text");
  }
  if (*kind == ItemKind::Check) item->checked = options.optional_flag("checked").value_or(false);
  if (*kind == ItemKind::Normal || *kind == ItemKind::Check || *kind == ItemKind::Icon)
    if (options.has("accelerator")) item->accelerator = accelerator_arg(options, "accelerator");
  // The new item is passed as the target for the cycle check. Other kinds leave "items" unread.
  if ((*kind == ItemKind::Menu || *kind == ItemKind::Submenu) && options.has("items"))
    item->items = references_arg(app, call, options, "items", *item);
  // This test comes before with_image, so an icon on the wrong kind is refused without being
  // decoded.
  const bool takes_icon = *kind == ItemKind::Icon || *kind == ItemKind::Submenu;
  if (!takes_icon && options.has("icon")) options.refuse("icon", "belongs to Icon items and submenus");
  // The continuation may run after decoding on another thread, so the label and page are captured
  // now. The rid is then filed under the page that asked, not under one loaded in the meantime.
  with_image(app, call, options, "icon", "/options/icon", reply,
             [&app, item, label = call.window_label, page = call.page, reply](std::shared_ptr<const ImageData> icon) {
               // Without an icon argument this is a null pointer, and the item is drawn as plain
               // text.
               item->icon = std::move(icon);
               reply.resolve(json::array({resources(app).add(label, page, item), item->id}));
             });
}

// Carries out append, prepend and insert. The menu, the items and the position are all checked
// before the list changes.
void insert_items(App& app, const ModuleInvoke& call, Reply& reply, std::optional<std::size_t> position) {
  const Args args(call);
  Item menu = menu_arg(app, call, args);
  auto items = references_arg(app, call, args, "items", *menu);
  std::size_t at = position ? *position : menu->items.size();
  if (call.command.ends_with("prepend")) at = 0;
  // A position equal to the size is allowed and means the end: a menu of three items takes 0 to 3
  // and refuses 4.
  if (at > menu->items.size()) args.refuse("position", "is past the menu's end");
  // One range insert keeps the given order: [X, Y] put at 1 into [A, B] gives [A, X, Y, B].
  menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
  // Runs the observers, which refill the menu bars from the changed model, before the page gets
  // its answer.
  menus_changed();
  reply.resolve(nullptr);
}

void append(App& app, ModuleInvoke call, Reply reply) { insert_items(app, call, reply, std::nullopt); }
void prepend(App& app, ModuleInvoke call, Reply reply) { insert_items(app, call, reply, 0); }
void insert(App& app, ModuleInvoke call, Reply reply) {
  // The range keeps the value from being negative before the cast to an unsigned type; the real
  // upper bound is the menu's size, tested in insert_items.
  insert_items(app, call, reply, static_cast<std::size_t>(Args(call).integer("position", 0, 1 << 20)));
}

// Looks among the menu's direct items, not inside its submenus. Items are compared as objects and
// not by id, and if one is listed twice the first entry goes.
void remove(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  Item menu = menu_arg(app, call, args);
  Item item = reference_arg(app, call, args, "item", args.value("item"));
  const auto it = std::find(menu->items.begin(), menu->items.end(), item);
  if (it == menu->items.end()) fail("the item " + item->id + " is not in the menu " + menu->id);
  menu->items.erase(it);
  menus_changed();
  reply.resolve(nullptr);
}

void remove_at(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  Item menu = menu_arg(app, call, args);
  const auto at = static_cast<std::size_t>(args.integer("position", 0, 1 << 20));
  // Here the size itself is out of range, unlike for insert: a menu of three items has positions 0
  // to 2.
  if (at >= menu->items.size()) fail("the menu " + menu->id + " has no item at " + std::to_string(at));
  // This copy keeps the item alive past the erase, as the menu's entry may have been its last
  // owner and the reply still has to name it.
  Item removed = menu->items[at];
  menu->items.erase(menu->items.begin() + static_cast<std::ptrdiff_t>(at));
  menus_changed();
  reply.resolve(reference(app, call.window_label, removed));
}

void items(App& app, ModuleInvoke call, Reply reply) {
  Item menu = menu_arg(app, call, Args(call));
  json out = json::array();
  for (const auto& item : menu->items) out.push_back(reference(app, call.window_label, item));
  reply.resolve(out);
}

// Searches the menu's direct items and returns the first with this id; ids given by pages may
// repeat. No match is answered with null, not a Failure.
void get(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  Item menu = menu_arg(app, call, args);
  const std::string id = args.text("id");
  for (const auto& item : menu->items)
    if (item->id == id) return reply.resolve(reference(app, call.window_label, item));
  reply.resolve(nullptr);
}

// Guards the text and the enabled flag alike, so a whole Menu is refused for both.
Item labelled(App& app, const ModuleInvoke& call, const Args& args) {
  Item item = item_arg(app, call, args);
  if (item->kind == ItemKind::Menu) fail("a menu has no text of its own");
  return item;
}

// Keeps the checked flag to check items, the one kind whose widget shows it.
Item check_item(App& app, const ModuleInvoke& call, const Args& args) {
  Item item = item_arg(app, call, args);
  if (item->kind != ItemKind::Check) fail("the item " + item->id + " is no check item");
  return item;
}

// A property of an item: read it, or set it from the argument of the same name.
template <class T, T MenuItem::*Member, Item (*Of)(App&, const ModuleInvoke&, const Args&)>
void get_property(App& app, ModuleInvoke call, Reply reply) {
  // The guard runs first and may fail. The item it returns lives until the end of this expression,
  // which covers reading the field.
  reply.resolve(Of(app, call, Args(call)).get()->*Member);
}
// The field, the guard and the argument name are template parameters, so an instantiation is an
// ordinary function with the signature the command table takes.
template <class T, T MenuItem::*Member, Item (*Of)(App&, const ModuleInvoke&, const Args&), const char* Key>
void set_property(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  Item item = Of(app, call, args);
  // The type of the field chooses the reader: a bool is read as a flag, anything else as text.
  if constexpr (std::is_same_v<T, bool>)
    item.get()->*Member = args.flag(Key);
  else
    item.get()->*Member = args.text(Key);
  menus_changed();
  reply.resolve(nullptr);
}

// These are named arrays because a string literal cannot be a template argument.
constexpr char kTextKey[] = "text", kEnabledKey[] = "enabled", kCheckedKey[] = "checked";
constexpr auto text = get_property<std::string, &MenuItem::text, labelled>;
constexpr auto set_text = set_property<std::string, &MenuItem::text, labelled, kTextKey>;
constexpr auto is_enabled = get_property<bool, &MenuItem::enabled, labelled>;
constexpr auto set_enabled = set_property<bool, &MenuItem::enabled, labelled, kEnabledKey>;
// The checked pair uses check_item as its guard where the four above use labelled.
constexpr auto is_checked = get_property<bool, &MenuItem::checked, check_item>;
constexpr auto set_checked = set_property<bool, &MenuItem::checked, check_item, kCheckedKey>;

void set_accelerator(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  Item item = item_arg(app, call, args);
  if (item->kind != ItemKind::Normal && item->kind != ItemKind::Check && item->kind != ItemKind::Icon)
    fail("the item " + item->id + " takes no accelerator");
  // Leaving the argument out clears the accelerator. A text that is no key combination fails
  // before the assignment, so the old accelerator stays.
  item->accelerator = args.has("accelerator") ? std::optional(accelerator_arg(args, "accelerator")) : std::nullopt;
  menus_changed();
  reply.resolve(nullptr);
}

void set_icon(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  Item item = item_arg(app, call, args);
  if (item->kind != ItemKind::Icon && item->kind != ItemKind::Submenu) fail("the item " + item->id + " takes no icon");
  // The captured pointer keeps the item alive while the image is decoded, even if the page drops
  // its rid. A null icon removes the present one.
  with_image(app, call, args, "icon", "/icon", reply, [item, reply](std::shared_ptr<const ImageData> icon) {
    item->icon = std::move(icon);
    menus_changed();
    reply.resolve(nullptr);
  });
}

// The item gets no rid here; reference gives it one when a page first lists it.
Item predefined(const std::string& window, PredefinedAction action) {
  Item item = new_menu_item(ItemKind::Predefined, window);
  item->action = action;
  item->text = predefined_text(action);
  return item;
}

Item submenu(const std::string& window, std::string text, std::vector<Item> items) {
  Item item = new_menu_item(ItemKind::Submenu, window);
  item->text = std::move(text);
  item->items = std::move(items);
  return item;
}

// Only the root menu is put into the resource table. The submenus and their items are kept alive
// by the lists that hold them.
void create_default(App& app, ModuleInvoke call, Reply reply) {
  const std::string& w = call.window_label;
  using A = PredefinedAction;
  Item menu = new_menu_item(ItemKind::Menu, w);
  menu->items = {
      submenu(w, app.settings().product_name,
              {predefined(w, A::About), predefined(w, A::Separator), predefined(w, A::Hide),
               predefined(w, A::Separator), predefined(w, A::Quit)}),
      submenu(w, "Edit",
              {predefined(w, A::Undo), predefined(w, A::Redo), predefined(w, A::Separator), predefined(w, A::Cut),
               predefined(w, A::Copy), predefined(w, A::Paste), predefined(w, A::SelectAll)}),
      submenu(w, "View", {predefined(w, A::Fullscreen)}),
      submenu(w, "Window",
              {predefined(w, A::Minimize), predefined(w, A::Maximize), predefined(w, A::Separator),
               predefined(w, A::CloseWindow)}),
  };
  reply.resolve(json::array({resources(app).add(w, call.page, menu), menu->id}));
}

// --- the calling window's menu bar ----------------------------------------------------------

struct MenuBar {
  // Shared ownership, so the bar keeps working after the page has let go of the menu's rid.
  Item menu;
  // Owned by the window's widget tree; no reference of its own is held here.
  GtkWidget* bar = nullptr;
  // Holds the reference from gtk_accel_group_new until rebuild replaces the group.
  GtkAccelGroup* accel = nullptr;
};

struct MenuBars {
  // Keyed by window label. An entry is made by the first set_as_window_menu and erased when the
  // window is destroyed.
  std::map<std::string, MenuBar> bars;
  std::uint64_t observer = 0;
};

// Refills the window's existing bar widget, which keeps its place in the box. The window must
// still exist and the bar must have its widget and menu, because none of them is checked here.
void rebuild(App& app, const std::string& label, MenuBar& bar) {
  GtkWindow* window = app.window(label);
  // The old group has to leave the window, or shortcuts of the former menu would stay attached
  // beside the new ones.
  if (bar.accel) {
    gtk_window_remove_accel_group(window, bar.accel);
    g_object_unref(bar.accel);
  }
  bar.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window, bar.accel);
  // GTK returns a separate list, so children can be destroyed while it is walked; g_list_free then
  // frees just the list's nodes.
  GList* children = gtk_container_get_children(GTK_CONTAINER(bar.bar));
  for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);
  fill_gtk_menu(app, bar.bar, bar.menu, label, bar.accel);
}

// Made on first use and kept in the app's state. A single observer serves all windows, so any menu
// change refills each bar, whether or not it shows the changed menu.
std::shared_ptr<MenuBars> menu_bars(App& app) {
  if (auto bars = app.state().try_get<MenuBars>()) return bars;
  auto bars = std::make_shared<MenuBars>();
  // The observer holds a weak pointer so that it does not keep the bars alive itself; once they
  // are gone it does nothing.
  bars->observer = watch_menus([&app, weak = std::weak_ptr<MenuBars>(bars)] {
    if (auto b = weak.lock())
      for (auto& [label, bar] : b->bars) rebuild(app, label, bar);
  });
  app.state().manage(bars);
  return bars;
}

// Data of the window's "destroy" handler, owned by the signal connection and deleted with it. The
// pointer is weak because the bars may go before the window.
struct BarWindow {
  std::weak_ptr<MenuBars> bars;
  std::string label;
};

// A menu shown in the calling window ("window", when given, must name it).
Item menu_for_caller(App& app, const ModuleInvoke& call, const Args& args) {
  Item menu = menu_arg(app, call, args);
  if (auto w = args.optional_text("window"); w && *w != call.window_label)
    args.refuse("window", "must be the calling window");
  return menu;
}

// The first call for a window rearranges its widgets; later calls find the entry and just swap the
// menu.
void set_as_window_menu(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  Item menu = menu_for_caller(app, call, args);
  GtkWindow* window = app.window(call.window_label);
  if (!window) fail("the calling window is gone");
  auto bars = menu_bars(app);
  auto [it, added] = bars->bars.try_emplace(call.window_label);
  MenuBar& bar = it->second;
  if (added) {
    // The web view moves into a box below the new menu bar.
    GtkWidget* view = app.web_view(call.window_label);
    // Removing the view drops the container's reference. This extra one keeps the view from being
    // destroyed before the box takes it.
    g_object_ref(view);
    gtk_container_remove(GTK_CONTAINER(window), view);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    bar.bar = gtk_menu_bar_new();
    // The bar keeps its natural height, while the view below expands into the remaining space.
    gtk_box_pack_start(GTK_BOX(box), bar.bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
    g_object_unref(view);
    gtk_container_add(GTK_CONTAINER(window), box);
    // A new GTK 3 widget starts hidden, and a hidden box would hide the web view with it.
    gtk_widget_show(box);
    gtk_widget_show(bar.bar);
    // Erasing the entry stops the observer from rebuilding a bar whose window is gone, and lets a
    // later window with the same label be set up afresh.
    g_signal_connect_data(
        window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
          auto* w = static_cast<BarWindow*>(data);
          if (auto b = w->bars.lock()) b->bars.erase(w->label);
        }),
        new BarWindow{bars, call.window_label}, [](gpointer data, GClosure*) { delete static_cast<BarWindow*>(data); },
        GConnectFlags(0));
  }
  // The menu must be set before rebuild, which fills the bar from it.
  bar.menu = menu;
  rebuild(app, call.window_label, bar);
  reply.resolve(nullptr);
}

void popup(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  Item menu = menu_for_caller(app, call, args);
  GtkWidget* view = app.web_view(call.window_label);
  // GTK needs a mapped view to place the pop-up against.
  if (!view || !gtk_widget_get_mapped(view)) fail("the calling window is not shown");
  GtkWidget* shell = gtk_menu_new();
  // Turns the floating reference into one held here, which the handler below gives back after
  // closing.
  g_object_ref_sink(shell);
  // With no accelerator group the shortcuts can be shown as text but are not active through this
  // short-lived menu.
  fill_gtk_menu(app, shell, menu, call.window_label, nullptr);
  gtk_menu_attach_to_widget(GTK_MENU(shell), view, nullptr);
  // Destroyed once closed, after an item's activation has run.
  g_signal_connect(shell, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                     // Once the loop has ended nothing is left to tidy.
                     (void)post_to_main_thread([m] {
                       // Destroy comes first, while the held reference still guarantees that the
                       // menu exists.
                       gtk_widget_destroy(GTK_WIDGET(m));
                       g_object_unref(m);
                     });
                   }),
                   nullptr);
  if (auto at = args.optional_object("at")) {
    // GTK counts in logical pixels, so physical ones are divided by the scale: x = 301 at scale 2
    // becomes 150.5 and is cut to 150. Any type other than "Physical" counts as logical.
    const double scale =
        at->optional_text("type").value_or("Logical") == "Physical" ? gtk_widget_get_scale_factor(view) : 1;
    const GdkRectangle point{static_cast<int>(at->number("x") / scale), static_cast<int>(at->number("y") / scale), 1,
                             1};
    // The menu's top left corner is put on the point, measured from the view's GDK window.
    gtk_menu_popup_at_rect(GTK_MENU(shell), gtk_widget_get_window(view), &point, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(shell), nullptr);
  }
  // The answer does not wait for the menu to close; a choice reaches the page later as an event.
  reply.resolve(nullptr);
}

void set_as_app_menu(App&, ModuleInvoke, Reply) {
  fail(
      "an application-wide menu bar (macOS) has no counterpart on Linux: set_as_window_menu gives a window its menu "
      "bar");
}
void set_as_help_menu_for_nsapp(App&, ModuleInvoke, Reply) { unsupported("the macOS help menu"); }
void set_as_windows_menu_for_nsapp(App&, ModuleInvoke, Reply) { unsupported("the macOS windows menu"); }

// Listed alphabetically. The text, enabled and checked entries are the template instantiations
// above.
constexpr Command kCommands[] = {
    {"append", append},
    {"create_default", create_default},
    {"get", get},
    {"insert", insert},
    {"is_checked", is_checked},
    {"is_enabled", is_enabled},
    {"items", items},
    {"new", new_item},
    {"popup", popup},
    {"prepend", prepend},
    {"remove", remove},
    {"remove_at", remove_at},
    {"set_accelerator", set_accelerator},
    {"set_as_app_menu", set_as_app_menu},
    {"set_as_help_menu_for_nsapp", set_as_help_menu_for_nsapp},
    {"set_as_window_menu", set_as_window_menu},
    {"set_as_windows_menu_for_nsapp", set_as_windows_menu_for_nsapp},
    {"set_checked", set_checked},
    {"set_enabled", set_enabled},
    {"set_icon", set_icon},
    {"set_text", set_text},
    {"text", text},
};

}  // namespace

// A const object at namespace scope has internal linkage by default; extern lets other source
// files link to it.
extern const Module kMenuModule{"menu", kCommands};

}  // namespace quenzar::fw::modules
