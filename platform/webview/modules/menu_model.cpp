// Menu items as data: kinds and predefined actions by name, accelerators made into GTK's notation,
// GTK widgets built from items, activation, and the observers told when menus change.
#include "platform/webview/modules/menu_model.hpp"

#include "platform/base/gcc_false_warnings.hpp"
#include "platform/webview/modules/image.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace quenzar::fw::modules {

namespace {

// One row per predefined action: the name pages use, the action, and the label shown when the page
// gives no text.
struct NamedAction {
  std::string_view name;
  PredefinedAction action;
  std::string_view text;
};
// Searched by name and by action, so both must be unique. A new action needs a row here and a case
// in run_predefined.
constexpr NamedAction kActions[] = {
    {"Separator", PredefinedAction::Separator, ""},
    {"Copy", PredefinedAction::Copy, "Copy"},
    {"Cut", PredefinedAction::Cut, "Cut"},
    {"Paste", PredefinedAction::Paste, "Paste"},
    {"SelectAll", PredefinedAction::SelectAll, "Select All"},
    {"Undo", PredefinedAction::Undo, "Undo"},
    {"Redo", PredefinedAction::Redo, "Redo"},
    {"Minimize", PredefinedAction::Minimize, "Minimize"},
    {"Maximize", PredefinedAction::Maximize, "Maximize"},
    {"Fullscreen", PredefinedAction::Fullscreen, "Fullscreen"},
    {"Hide", PredefinedAction::Hide, "Hide"},
    {"CloseWindow", PredefinedAction::CloseWindow, "Close Window"},
    {"Quit", PredefinedAction::Quit, "Quit"},
    {"About", PredefinedAction::About, "About"},
};

// Plain counters without a lock, so items must not be made, nor observers added, on several
// threads at once.
std::int32_t g_next_serial = 1;
std::uint64_t g_next_observer = 1;
std::map<std::uint64_t, std::function<void()>>& observers() {
  // Allocated once and not destroyed at exit, so a late unwatch_menus still finds a valid map.
  static auto* all = new std::map<std::uint64_t, std::function<void()>>();
  return *all;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Key names pages use, in GTK's spelling.
std::optional<std::string> key_name(std::string_view key) {
  if (key.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(key[0]);
    // Letters become lower case, "N" to "n"; Shift is expressed by its modifier alone.
    if (std::isalnum(c)) return std::string(1, static_cast<char>(std::tolower(c)));
    // GTK's parser wants these keys by name, not as characters. Punctuation missing here is
    // refused.
    static const std::map<char, const char*> kPunct = {
        {'+', "plus"},        {'-', "minus"},        {'=', "equal"},      {',', "comma"},
        {'.', "period"},      {'/', "slash"},        {';', "semicolon"},  {'\'', "apostrophe"},
        {'[', "bracketleft"}, {']', "bracketright"}, {'\\', "backslash"}, {'`', "grave"}};
    const auto it = kPunct.find(key[0]);
    return it == kPunct.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // The keys must be lower case, because the name is lowered before the lookup.
  static const std::map<std::string, const char*> kNames = {{"enter", "Return"},
                                                            {"return", "Return"},
                                                            {"space", "space"},
                                                            {"tab", "Tab"},
                                                            {"escape", "Escape"},
                                                            {"esc", "Escape"},
                                                            {"backspace", "BackSpace"},
                                                            {"delete", "Delete"},
                                                            {"insert", "Insert"},
                                                            {"home", "Home"},
                                                            {"end", "End"},
                                                            {"pageup", "Page_Up"},
                                                            {"pagedown", "Page_Down"},
                                                            {"up", "Up"},
                                                            {"down", "Down"},
                                                            {"left", "Left"},
                                                            {"right", "Right"},
                                                            {"arrowup", "Up"},
                                                            {"arrowdown", "Down"},
                                                            {"arrowleft", "Left"},
                                                            {"arrowright", "Right"},
                                                            {"plus", "plus"},
                                                            {"minus", "minus"}};
  const std::string name = lower(key);
  if (const auto it = kNames.find(name); it != kNames.end()) return it->second;
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    const int n = std::atoi(name.c_str() + 1);
    // Turning the number back into text rejects loose spellings: "f01" reads as 1, but "1" differs
    // from "01". So "f12" gives "F12", while "f25" is out of range and "f1x" fails the comparison.
    QUENZAR_GCC_FALSE_RESTRICT_BEGIN
    if (n >= 1 && n <= 24 && std::to_string(n) == name.substr(1)) return "F" + std::to_string(n);
    QUENZAR_GCC_FALSE_WARNING_END
  }
  return std::nullopt;
}

// The action applies to the window where the menu was shown. That window or its view may be
// missing, in which case the editing and window actions do nothing.
void run_predefined(App& app, PredefinedAction action, const std::string& window) {
  GtkWindow* w = app.window(window);
  auto* view = app.web_view(window) ? WEBKIT_WEB_VIEW(app.web_view(window)) : nullptr;
  const auto edit = [&](const char* command) {
    if (view) webkit_web_view_execute_editing_command(view, command);
  };
  switch (action) {
    case PredefinedAction::Separator:
      break;
    case PredefinedAction::Copy:
      edit(WEBKIT_EDITING_COMMAND_COPY);
      break;
    case PredefinedAction::Cut:
      edit(WEBKIT_EDITING_COMMAND_CUT);
      break;
    case PredefinedAction::Paste:
      edit(WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case PredefinedAction::SelectAll:
      edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case PredefinedAction::Undo:
      edit(WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case PredefinedAction::Redo:
      edit(WEBKIT_EDITING_COMMAND_REDO);
      break;
    case PredefinedAction::Minimize:
      if (w) gtk_window_iconify(w);
      break;
    case PredefinedAction::Maximize:
      // Acts as a toggle, so choosing it on a maximized window restores the window.
      if (w && gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
      else if (w)
        gtk_window_maximize(w);
      break;
    case PredefinedAction::Fullscreen:
      // The present state is read from the GDK window. A window not yet realized has none and is
      // treated as not fullscreen.
      if (GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
          gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
        gtk_window_unfullscreen(w);
      else if (w)
        gtk_window_fullscreen(w);
      break;
    case PredefinedAction::Hide:
      if (w) gtk_widget_hide(GTK_WIDGET(w));
      break;
    case PredefinedAction::CloseWindow:
      // Works like the title bar's close button: GTK sends a delete event first, so a handler can
      // still keep the window open.
      if (w) gtk_window_close(w);
      break;
    case PredefinedAction::Quit:
      app.exit(0);
      break;
    case PredefinedAction::About: {
      GtkWidget* about = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), app.settings().product_name.c_str());
      gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), app.settings().version.c_str());
      if (w) gtk_window_set_transient_for(GTK_WINDOW(about), w);
      // The dialog is shown without a nested loop, so this function returns at once and the dialog
      // is destroyed when the user answers it.
      g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(about);
      break;
    }
  }
}

// Data of one widget's "activate" handler. The weak pointer keeps a leftover widget from holding
// its item alive, and the window is the one showing the menu, which may differ from the one that
// made the item.
struct Activation {
  App* app;
  std::weak_ptr<MenuItem> item;
  std::string window;
};

void on_gtk_activate(GtkMenuItem* widget, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  auto item = a->item.lock();
  // The item may have gone while its widget was still on screen.
  if (!item) return;
  // A check item's new state is GTK's; the model follows it.
  if (item->kind == ItemKind::Check) item->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
  // By now the checked flag is updated, so a page that asks for it on receiving the event gets the
  // new state.
  activate_item(*a->app, item, a->window);
}

// Builds the widget without connecting signals; fill_gtk_menu does that afterwards.
GtkWidget* labelled_item(const MenuItem& item) {
  if (item.kind == ItemKind::Check) {
    GtkWidget* w = gtk_check_menu_item_new_with_label(item.text.c_str());
    // Setting a check item active makes GTK emit "activate". No handler is connected yet, so
    // building a checked item is not mistaken for a click.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
    return w;
  }
  // Without an icon GTK's ready-made item is enough; with one, the image and label are put
  // together by hand below.
  if (!item.icon) return gtk_menu_item_new_with_label(item.text.c_str());
  GtkWidget* w = gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GdkPixbuf* full = pixbuf_of(*item.icon);
  // Icons are stretched to 16 by 16 whatever their shape, so a 64 by 32 image loses its
  // proportions.
  GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 16, 16, GDK_INTERP_BILINEAR);
  gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(small));
  // The image widget holds its own reference to the small pixbuf, so both local ones can be
  // released.
  g_object_unref(small);
  g_object_unref(full);
  GtkWidget* label = gtk_accel_label_new(item.text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  // Ties the label to the menu item, so that an accelerator added to the item later is displayed.
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), w);
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w), box);
  return w;
}

}  // namespace

// The serial doubles as the default id: serial 12 gives the id "12". A page may replace the id,
// but the serial stays, so it still tells items with equal ids apart.
std::shared_ptr<MenuItem> new_menu_item(ItemKind kind, std::string window) {
  auto item = std::make_shared<MenuItem>();
  item->serial = g_next_serial++;
  item->kind = kind;
  item->id = std::to_string(item->serial);
  item->window = std::move(window);
  return item;
}

// These are the names pages send and receive; note that Normal is called "MenuItem".
const char* kind_name(ItemKind kind) {
  switch (kind) {
    case ItemKind::Menu:
      return "Menu";
    case ItemKind::Submenu:
      return "Submenu";
    case ItemKind::Normal:
      return "MenuItem";
    case ItemKind::Check:
      return "Check";
    case ItemKind::Icon:
      return "Icon";
    case ItemKind::Predefined:
      return "Predefined";
  }
  // Reached only by a value outside the enumeration.
  return "MenuItem";
}

// Compares against kind_name, so both directions use the same spelling. A new kind must be added
// to this list too, or pages cannot ask for it.
std::optional<ItemKind> kind_from_name(std::string_view name) {
  for (ItemKind k :
       {ItemKind::Menu, ItemKind::Submenu, ItemKind::Normal, ItemKind::Check, ItemKind::Icon, ItemKind::Predefined})
    if (name == kind_name(k)) return k;
  return std::nullopt;
}

std::optional<PredefinedAction> predefined_from_name(std::string_view name) {
  for (const auto& a : kActions)
    if (a.name == name) return a.action;
  return std::nullopt;
}

// The result is empty for Separator, and also for an action without a row in the table.
std::string predefined_text(PredefinedAction action) {
  for (const auto& a : kActions)
    if (a.action == action) return std::string(a.text);
  return {};
}

// Splits at "+", turns modifiers into GTK's bracketed form and expects one key at the end.
// "CmdOrCtrl+Shift+N" adds "<Control>", then "<Shift>", and ends as "<Control><Shift>n". Letter
// case does not matter in the names.
std::optional<std::string> gtk_accelerator(std::string_view accelerator) {
  std::string out;
  std::optional<std::string> key;
  std::size_t start = 0;
  // The bound includes the size, so that an empty text or a trailing "+" yields an empty part and
  // is refused: for "Ctrl+" the second part starts at 5, the size.
  while (start <= accelerator.size()) {
    auto end = accelerator.find('+', start);
    // "Ctrl++" names the plus key: an empty part before the last "+".
    if (end == start && start + 1 == accelerator.size()) end = std::string_view::npos;
    const std::string_view part =
        accelerator.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) return std::nullopt;
    if (key) return std::nullopt;  // the key comes last
    const std::string name = lower(part);
    if (name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" || name == "control")
      out += "<Control>";
    else if (name == "shift")
      out += "<Shift>";
    else if (name == "alt" || name == "option" || name == "altgr")
      out += "<Alt>";
    else if (name == "super" || name == "cmd" || name == "command" || name == "meta")
      out += "<Super>";
    else if (auto k = key_name(part))
      key = *k;
    else
      return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Modifiers alone, as in "Ctrl+Shift", are no accelerator.
  if (!key) return std::nullopt;
  return out + *key;
}

// Compares addresses, not ids, and counts an item as containing itself, so a submenu cannot be
// added to itself. The recursion ends because references_arg uses this test to keep cycles out.
bool contains(const MenuItem& outer, const MenuItem& inner) {
  if (&outer == &inner) return true;
  return std::any_of(outer.items.begin(), outer.items.end(),
                     [&](const auto& child) { return contains(*child, inner); });
}

// Searches depth first, starting with the root itself. A null root is allowed and finds nothing.
std::shared_ptr<MenuItem> find_serial(const std::shared_ptr<MenuItem>& root, std::int32_t serial) {
  if (!root) return nullptr;
  if (root->serial == serial) return root;
  for (const auto& child : root->items)
    if (auto found = find_serial(child, serial)) return found;
  return nullptr;
}

// Predefined actions work on the window that showed the menu, but the event goes to the window
// that made the item. Disabled items are ignored here as well, whatever the widget allowed.
void activate_item(App& app, const std::shared_ptr<MenuItem>& item, const std::string& window) {
  if (!item->enabled) return;
  if (item->kind == ItemKind::Predefined) return run_predefined(app, item->action, window);
  app.emit_to(item->window, kMenuActivatedEvent, json{{"id", item->id}});
}

// Adds to the shell without emptying it, so a caller refilling a bar has to remove the old
// children first. The shell may be a menu bar, a pop-up or, through the recursion, a submenu.
void fill_gtk_menu(App& app, GtkWidget* shell, const std::shared_ptr<MenuItem>& menu, const std::string& window,
                   GtkAccelGroup* accel) {
  for (const auto& item : menu->items) {
    GtkWidget* w = nullptr;
    // A separator has no label, handler or accelerator, so it skips all of that.
    if (item->kind == ItemKind::Predefined && item->action == PredefinedAction::Separator) {
      w = gtk_separator_menu_item_new();
    } else {
      w = labelled_item(*item);
      gtk_widget_set_sensitive(w, item->enabled);
      if (item->kind == ItemKind::Submenu) {
        GtkWidget* sub = gtk_menu_new();
        // The same window and accelerator group go down, so shortcuts inside submenus work too.
        fill_gtk_menu(app, sub, item, window, accel);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      } else {
        // Submenus are left out because opening one is not a choice. The data belongs to the
        // connection and is deleted when the connection goes away.
        g_signal_connect_data(
            w, "activate", G_CALLBACK(on_gtk_activate), new Activation{&app, item, window},
            [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
      }
      // The key stays 0 without an accelerator or when parsing fails, and then neither branch
      // below applies.
      guint key = 0;
      GdkModifierType mods{};
      if (item->accelerator) gtk_accelerator_parse(item->accelerator->c_str(), &key, &mods);
      if (key && accel) {
        // Registers the shortcut in the group, which makes it work while the menu is closed, and
        // shows it in the label.
        gtk_widget_add_accelerator(w, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      } else if (key) {
        // Without a group the shortcut is just written beside the text. The child is an
        // accelerator label for plain and check items but a box for items with an icon, hence the
        // type test.
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
        if (GTK_IS_ACCEL_LABEL(child)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, mods);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
  }
  gtk_widget_show_all(shell);
}

// The returned id is what unwatch_menus takes. Ids rise, so observers run in the order they were
// added.
std::uint64_t watch_menus(std::function<void()> observer) {
  const auto id = g_next_observer++;
  observers().emplace(id, std::move(observer));
  return id;
}

// An unknown or already removed id has no effect.
void unwatch_menus(std::uint64_t id) { observers().erase(id); }

// Calls the observers before returning, so code that edits the model must finish its change first.
void menus_changed() {
  // Walking a copy keeps the loop valid when the map changes. An observer removed during the round
  // may still be called once, and one added waits for the next change.
  auto copy = observers();  // an observer may unwatch itself
  for (auto& [id, observer] : copy) observer();
}

}  // namespace quenzar::fw::modules
