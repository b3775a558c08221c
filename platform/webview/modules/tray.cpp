// The tray module: status icons through the desktop's StatusNotifierItem service (see
// status_notifier.hpp). A desktop without one answers that clearly. Clicks reach the page of the
// window that made the tray as "tray:event" {id, type: "Click", button, buttonState, position}
// or {id, type: "Wheel", delta}.
//   new {options?: {id?, icon?, menu?: rid, tooltip?, title?, showMenuOnLeftClick?}} -> [rid, id]
//   get_by_id {id} -> rid or null     remove_by_id {id} -> null
//   set_icon {rid, icon: rid | file | null}   set_menu {rid, menu: rid | null}
//   set_tooltip {rid, tooltip}   set_title {rid, title}   set_visible {rid, visible}
//   set_show_menu_on_left_click {rid, onLeft}
//   set_icon_with_as_template {rid, icon, asTemplate: false} sets the icon; template icons
//   (set_icon_as_template, asTemplate true) are a macOS notion. set_temp_dir_path: icons go to
//   the service as pixels, no icon file is written, so there is no folder to set.
#include "platform/webview/modules/image.hpp"
#include "platform/webview/modules/resources.hpp"
#include "platform/webview/modules/session_bus.hpp"
#include "platform/webview/modules/status_notifier.hpp"

#include "platform/webview/state.hpp"

#include <map>

namespace quenzar::fw::modules {

namespace {

struct Tray {
  std::string id;
  std::unique_ptr<StatusNotifierItem> item;
};

// Trays by id, so that get_by_id and remove_by_id find them from any window.
struct Trays {
  std::map<std::string, std::weak_ptr<Tray>> by_id;
  std::uint64_t next_id = 1;
};

std::shared_ptr<Trays> trays(App& app) {
  if (auto t = app.state().try_get<Trays>()) return t;
  app.state().manage(std::make_shared<Trays>());
  return app.state().try_get<Trays>();
}

std::shared_ptr<Tray> tray_arg(App& app, const ModuleInvoke& call, const Args& args) {
  return resource_arg<Tray>(app, call, args, "tray");
}

std::shared_ptr<MenuItem> menu_ref(App& app, const ModuleInvoke& call, const Args& args, std::string_view key) {
  if (!args.has(key)) return nullptr;
  const json& ref = args.value(key);
  const json holder{{"rid", ref.is_array() && !ref.empty() ? ref[0] : ref}};
  auto menu = resource_arg<MenuItem>(app, call, Args(call.command, holder, std::string(key) + "."), "menu");
  if (menu->kind != ItemKind::Menu && menu->kind != ItemKind::Submenu) args.refuse(key, "must name a menu");
  return menu;
}

void new_tray(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  static const json kNone = json::object();
  const Args options = args.optional_object("options").value_or(Args(call.command, kNone, "options."));
  auto all = trays(app);
  TrayLook look;
  look.id = options.optional_text("id").value_or("tray-" + std::to_string(all->next_id++));
  if (auto existing = all->by_id.find(look.id); existing != all->by_id.end() && !existing->second.expired())
    options.refuse("id", "is already the id of a tray");
  look.title = options.optional_text("title").value_or(app.settings().product_name);
  look.tooltip = options.optional_text("tooltip").value_or("");
  look.menu = menu_ref(app, call, options, "menu");
  look.menu_on_left_click =
      options.optional_flag("showMenuOnLeftClick").value_or(options.optional_flag("menuOnLeftClick").value_or(true));
  if (options.optional_flag("iconAsTemplate").value_or(false)) unsupported("a template icon (a macOS notion)");
  with_image(app, call, options, "icon", "/options/icon", reply,
             [&app, call, reply, look = std::move(look), all](std::shared_ptr<const ImageData> icon) mutable {
               look.icon = icon ? std::move(icon) : nullptr;
               with_session_bus([&app, call, reply, look = std::move(look), all](GDBusConnection* bus,
                                                                                 const std::string& error) mutable {
                 if (!bus) return reply.reject(json("no tray icon: " + error));
                 auto tray = std::make_shared<Tray>();
                 tray->id = look.id;
                 tray->item = std::make_unique<StatusNotifierItem>(app, bus, call.window_label, std::move(look));
                 if (!tray->item->error().empty()) return reply.reject(json(tray->item->error()));
                 tray->item->register_item(
                     [&app, tray, all, label = call.window_label, page = call.page, reply](const std::string& error) {
                       if (!error.empty()) return reply.reject(json(error));
                       all->by_id[tray->id] = tray;
                       reply.resolve(json::array({resources(app).add(label, page, tray), tray->id}));
                     });
               });
             });
}

void get_by_id(App& app, ModuleInvoke call, Reply reply) {
  const std::string id = Args(call).text("id");
  auto all = trays(app);
  const auto it = all->by_id.find(id);
  auto tray = it == all->by_id.end() ? nullptr : it->second.lock();
  if (!tray) return reply.resolve(nullptr);
  auto rid = resources(app).rid_of(call.window_label, tray.get());
  reply.resolve(rid ? *rid : resources(app).add(call.window_label, call.page, tray));
}

void remove_by_id(App& app, ModuleInvoke call, Reply reply) {
  const std::string id = Args(call).text("id");
  auto all = trays(app);
  const auto it = all->by_id.find(id);
  auto tray = it == all->by_id.end() ? nullptr : it->second.lock();
  if (!tray) fail("no tray has the id " + id);
  all->by_id.erase(it);
  // Off the bus now, whoever else still holds its rid.
  tray->item.reset();
  reply.resolve(nullptr);
}

StatusNotifierItem& live(const std::shared_ptr<Tray>& tray) {
  if (!tray->item) fail("the tray " + tray->id + " was removed");
  return *tray->item;
}

void set_icon(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  auto tray = tray_arg(app, call, args);
  if (args.optional_flag("asTemplate").value_or(false)) unsupported("a template icon (a macOS notion)");
  with_image(app, call, args, "icon", "/icon", reply, [tray, reply](std::shared_ptr<const ImageData> icon) {
    StatusNotifierItem& item = live(tray);
    item.look().icon = std::move(icon);
    item.changed(StatusNotifierItem::Icon);
    reply.resolve(nullptr);
  });
}

void set_menu(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  StatusNotifierItem& item = live(tray_arg(app, call, args));
  item.look().menu = menu_ref(app, call, args, "menu");
  item.changed(StatusNotifierItem::Menu);
  reply.resolve(nullptr);
}

template <std::string TrayLook::*Member, unsigned Change>
void set_text(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  StatusNotifierItem& item = live(tray_arg(app, call, args));
  const char* key = Change == StatusNotifierItem::Title ? "title" : "tooltip";
  item.look().*Member = args.optional_text(key).value_or("");
  item.changed(Change);
  reply.resolve(nullptr);
}

void set_visible(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  StatusNotifierItem& item = live(tray_arg(app, call, args));
  item.look().visible = args.flag("visible");
  item.changed(StatusNotifierItem::Status);
  reply.resolve(nullptr);
}

void set_show_menu_on_left_click(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  StatusNotifierItem& item = live(tray_arg(app, call, args));
  item.look().menu_on_left_click = args.flag("onLeft");
  reply.resolve(nullptr);
}

void set_icon_as_template(App& app, ModuleInvoke call, Reply) {
  (void)tray_arg(app, call, Args(call));
  unsupported("a template icon (a macOS notion)");
}

void set_temp_dir_path(App&, ModuleInvoke call, Reply) {
  (void)Args(call).optional_text("path");
  fail("a folder for tray icon files has no counterpart here: icons go to the status notifier as pixels");
}

constexpr Command kCommands[] = {
    {"get_by_id", get_by_id},
    {"new", new_tray},
    {"remove_by_id", remove_by_id},
    {"set_icon", set_icon},
    {"set_icon_as_template", set_icon_as_template},
    {"set_icon_with_as_template", set_icon},
    {"set_menu", set_menu},
    {"set_show_menu_on_left_click", set_show_menu_on_left_click},
    {"set_temp_dir_path", set_temp_dir_path},
    {"set_title", set_text<&TrayLook::title, StatusNotifierItem::Title>},
    {"set_tooltip", set_text<&TrayLook::tooltip, StatusNotifierItem::Tooltip>},
    {"set_visible", set_visible},
};

}  // namespace

extern const Module kTrayModule{"tray", kCommands};

}  // namespace quenzar::fw::modules
