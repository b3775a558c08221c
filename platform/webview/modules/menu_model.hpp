#pragma once
// Menus as the menu and tray modules hold them: a tree of items kept as data, from which GTK
// menus (window menu bars, pop-ups) and the tray's exported menu are built afresh. An item may
// sit in several menus at once. Activating an item sends "menu:activated" {id} to the page of the
// window that made it; a predefined item acts itself (copy, paste, minimize, quit, ...).
// Errors: Failures (an unknown predefined item, an accelerator that names no key, a cycle).
// Threading: main thread only.
#include "platform/webview/modules/module_support.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace quenzar::fw::modules {

inline constexpr const char* kMenuActivatedEvent = "menu:activated";

enum class ItemKind { Menu, Submenu, Normal, Check, Icon, Predefined };

enum class PredefinedAction {
  Separator,
  Copy,
  Cut,
  Paste,
  SelectAll,
  Undo,
  Redo,
  Minimize,
  Maximize,
  Fullscreen,
  Hide,
  CloseWindow,
  Quit,
  About
};

struct MenuItem {
  std::int32_t serial = 0;  // unique in the process; the item's id in exported menus
  ItemKind kind = ItemKind::Normal;
  std::string id;  // the page's id
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;  // GTK's form ("<Control><Shift>n")
  std::shared_ptr<const ImageData> icon;
  PredefinedAction action = PredefinedAction::Separator;
  std::vector<std::shared_ptr<MenuItem>> items;  // of a menu or submenu
  std::string window;                            // whose page hears its activation
};

std::shared_ptr<MenuItem> new_menu_item(ItemKind kind, std::string window);
const char* kind_name(ItemKind kind);  // "Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"
std::optional<ItemKind> kind_from_name(std::string_view name);
std::optional<PredefinedAction> predefined_from_name(std::string_view name);
std::string predefined_text(PredefinedAction action);

// "CmdOrCtrl+Shift+N" -> "<Control><Shift>n"; nothing when a part names no modifier or key.
std::optional<std::string> gtk_accelerator(std::string_view accelerator);

// True when `inner` is `outer` or lies anywhere inside it.
bool contains(const MenuItem& outer, const MenuItem& inner);
// The item with this serial in the tree (the root included), or nullptr.
std::shared_ptr<MenuItem> find_serial(const std::shared_ptr<MenuItem>& root, std::int32_t serial);

// What an activation does: the item's own action or event. `window` is where the menu was shown.
void activate_item(App& app, const std::shared_ptr<MenuItem>& item, const std::string& window);

// A GTK menu's items for the children of `menu`; accelerators go to `accel` when given.
void fill_gtk_menu(App& app, GtkWidget* shell, const std::shared_ptr<MenuItem>& menu, const std::string& window,
                   GtkAccelGroup* accel);

// Whoever shows a menu learns of every change to any item (main thread).
std::uint64_t watch_menus(std::function<void()> observer);
void unwatch_menus(std::uint64_t id);
void menus_changed();

}  // namespace quenzar::fw::modules
