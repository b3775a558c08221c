#pragma once
// A tray icon on the session bus: an org.kde.StatusNotifierItem object with its menu exported as
// com.canonical.dbusmenu, registered with the desktop's org.kde.StatusNotifierWatcher. Clicks
// reach the page of the window that made the tray as "tray:event"; menu items activate as in
// any menu. Errors: a desktop without a watcher, or a refused registration, is the error text of
// the registration. Threading: main thread only; bus calls are asynchronous and bounded.
#include "platform/webview/modules/menu_model.hpp"

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

namespace quenzar::fw::modules {

inline constexpr const char* kTrayEvent = "tray:event";

// What a tray shows.
struct TrayLook {
  std::string id;
  std::string title;
  std::string tooltip;
  bool visible = true;
  bool menu_on_left_click = true;
  std::shared_ptr<const ImageData> icon;
  std::shared_ptr<MenuItem> menu;
};

class StatusNotifierItem {
 public:
  // Exports the objects at paths of their own; `error()` says why when that failed.
  StatusNotifierItem(App& app, GDBusConnection* bus, std::string window, TrayLook look);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  TrayLook& look() { return look_; }

  // Announces changes of the look to the hosts (signals "NewIcon", "NewTitle", ...).
  enum Change : unsigned { Icon = 1, Title = 2, Tooltip = 4, Status = 8, Menu = 16 };
  void changed(unsigned what);

  // Registers with the watcher (again after it restarts); `done(error)` once, on the main thread.
  void register_item(std::function<void(const std::string& error)> done);

  // Callbacks of the bus (internal).
  struct Calls;

 private:
  App& app_;
  GDBusConnection* bus_;
  std::string window_;
  TrayLook look_;
  std::string path_, menu_path_;
  std::string error_;
  guint item_id_ = 0, menu_id_ = 0, watch_id_ = 0;
  std::uint32_t revision_ = 1;
  std::uint64_t observer_ = 0;
  bool registered_once_ = false;
  bool watcher_gone_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // bus answers after the end find it gone
};

}  // namespace quenzar::fw::modules
