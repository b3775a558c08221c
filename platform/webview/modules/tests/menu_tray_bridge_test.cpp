// The menu and tray modules through the real bridge: menus and items, a window's menu bar and
// its activations, and status-notifier items against a fake watcher on the session bus.
#include "platform/webview/modules/tests/bridge_rig.hpp"

#include "tests/rigs/run_on_main.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <vector>

namespace quenzar::fw::testing {
namespace {

// Each value made by menu|new is answered as a pair, its resource number and its id, so ["ok"][0]
// is what later calls pass as rid. The menu grows out of earlier answers: one item at creation,
// two more appended, then the whole set on the window and read back from the GTK widgets.
TEST(MenuModule, ItemsMenusAndTheWindowsMenuBar) {
  const json item = calls(
      "main",
      {{"plugin:menu|new",
        {{"kind", "MenuItem"}, {"options", {{"id", "hello"}, {"text", "Hello"}, {"accelerator", "CmdOrCtrl+H"}}}}}})[0];
  ASSERT_TRUE(matches(ok({"<number>", "hello"}), item)) << item;
  const json check =
      calls("main", {{"plugin:menu|new", {{"kind", "Check"}, {"options", {{"id", "mute"}, {"text", "Mute"}}}}}})[0];
  const json quit = calls("main", {{"plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Quit"}}}}}})[0];
  // An entry of items is a pair of resource number and kind. The menu is given no id, so the check
  // below accepts any string in its place.
  const json menu = calls(
      "main", {{"plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{item["ok"][0], "MenuItem"}}}}}}}})[0];
  ASSERT_TRUE(matches(ok({"<number>", "<string>"}), menu)) << menu;
  const json rid = menu["ok"][0];
  // The rows build on each other, so their order matters: the append gives the three items that
  // menu|items lists, set_checked gives the true that is_checked reads, and set_text gives the
  // label found in the bar further down. Position 9 lies past the three items, at 0 to 2. The hud
  // row shows that a number made by main means nothing in another window.
  run_table({
      {"main",
       "menu|append",
       {{"rid", rid}, {"kind", "Menu"}, {"items", {{check["ok"][0], "Check"}, {quit["ok"][0], "Predefined"}}}},
       ok(nullptr)},
      {"main",
       "menu|items",
       {{"rid", rid}},
       ok({{"<number>", "hello", "MenuItem"}, {"<number>", "mute", "Check"}, {"<number>", "<string>", "Predefined"}})},
      {"main", "menu|get", {{"rid", rid}, {"id", "mute"}}, ok({"<number>", "mute", "Check"})},
      {"main", "menu|text", {{"rid", item["ok"][0]}}, ok("Hello")},
      {"main", "menu|set_text", {{"rid", item["ok"][0]}, {"text", "Hello there"}}, ok(nullptr)},
      {"main", "menu|set_checked", {{"rid", check["ok"][0]}, {"checked", true}}, ok(nullptr)},
      {"main", "menu|is_checked", {{"rid", check["ok"][0]}}, ok(true)},
      {"main", "menu|is_checked", {{"rid", item["ok"][0]}}, err("is no check item")},
      {"main", "menu|items", {{"rid", rid}, {"kind", "Submenu"}}, err("argument kind does not match the item, a Menu")},
      {"main",
       "menu|set_accelerator",
       {{"rid", item["ok"][0]}, {"accelerator", "Ctrl+Hyper+Q"}},
       err("is not a key combination")},
      {"main",
       "menu|new",
       {{"kind", "Predefined"}, {"options", {{"item", "Services"}}}},
       err("(a macOS notion) has no counterpart on Linux")},
      {"main", "menu|new", {{"kind", "Gadget"}}, err("argument kind must be")},
      {"main", "menu|append", {{"rid", rid}, {"items", {{rid, "Menu"}}}}, err("not whole menus")},
      {"main", "menu|set_as_app_menu", {{"rid", rid}}, err("has no counterpart on Linux")},
      {"hud", "menu|items", {{"rid", rid}}, err("unknown resource")},
      {"main", "menu|remove_at", {{"rid", rid}, {"position", 9}}, err("has no item at 9")},
      {"main", "menu|set_as_window_menu", {{"rid", rid}}, ok(nullptr)},
  });
  // The window shows the menu bar; choosing an item tells the page.
  listen_in("main", "menu:activated");
  // Listening comes before the activation and the clearing right before it, so the event waited
  // for below can only come from this choice.
  clear_events();
  // GTK may be used only on the main thread, and the test runs on another. The lambda makes no
  // assertion but returns a text: "no menu bar" and "empty" tell the two failures apart in the
  // comparison below. The label is copied into a string because GTK keeps ownership of the one it
  // returns.
  const std::string label = quenzar::test::run_on_main([] {
    GtkWidget* bar = find_menu_bar(rig_app().window("main"));
    if (!bar) return std::string("no menu bar");
    GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
    std::string text = items ? gtk_menu_item_get_label(GTK_MENU_ITEM(items->data)) : "empty";
    if (items) gtk_menu_item_activate(GTK_MENU_ITEM(items->data));
    // Frees only the list; the widgets in it still belong to the bar.
    g_list_free(items);
    return text;
  });
  EXPECT_EQ(label, "Hello there");
  const auto activated = wait_event("main", "menu:activated", 5s);
  ASSERT_TRUE(activated.has_value());
  EXPECT_EQ((*activated)["payload"], (json{{"id", "hello"}}));
}

// A pop-up menu opens at the point asked for in the calling window; choosing its item tells the
// page, and the menu is destroyed once it has closed.
TEST(MenuModule, APopupIsDestroyedOnceClosed) {
  const json item =
      calls("main", {{"plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "pop"}, {"text", "Pop"}}}}}})[0];
  const json menu = calls(
      "main", {{"plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{item["ok"][0], "MenuItem"}}}}}}}})[0];
  ASSERT_TRUE(matches(ok({"<number>", "<string>"}), menu)) << menu;
  // The menus popped up over the main window's page, shown or not.
  const auto popups = [] {
    // GTK puts a pop-up menu in a toplevel window of its own, so the search goes through the
    // toplevels and looks at the child of each. The attach widget tells menus of the main window's
    // page from others. The list is ours to free, the widgets are not.
    return quenzar::test::run_on_main([] {
      std::vector<GtkWidget*> found;
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
        if (child && GTK_IS_MENU(child) && gtk_menu_get_attach_widget(GTK_MENU(child)) == rig_app().web_view("main"))
          found.push_back(child);
      }
      g_list_free(windows);
      return found;
    });
  };
  // With none at the start, the single menu found after the call must be the one it opened.
  ASSERT_EQ(popups().size(), 0u);
  ASSERT_TRUE(matches(ok(nullptr), calls("main", {{"plugin:menu|popup",
                                                   {{"rid", menu["ok"][0]}, {"at", {{"x", 10}, {"y", 20}}}}}})[0]));
  const auto open = popups();
  ASSERT_EQ(open.size(), 1u);
  listen_in("main", "menu:activated");
  clear_events();
  // TRUE makes GTK deactivate the menu shell once the item is activated, as a user's choice would;
  // without it the menu might stay open and the wait for its destruction would fail.
  quenzar::test::run_on_main([&] {
    GList* items = gtk_container_get_children(GTK_CONTAINER(open[0]));
    if (items) gtk_menu_shell_activate_item(GTK_MENU_SHELL(open[0]), GTK_WIDGET(items->data), TRUE);
    g_list_free(items);
  });
  const auto activated = wait_event("main", "menu:activated", 5s);
  ASSERT_TRUE(activated.has_value());
  EXPECT_EQ((*activated)["payload"], (json{{"id", "pop"}}));
  // Searches afresh instead of looking at open[0], which points to a widget that may be gone by
  // now.
  EXPECT_TRUE(eventually([&] { return popups().empty(); }, 5s)) << "the closed menu was not destroyed";
}

// The refusal has to be tried before the fake watcher starts, since it depends on the bus having
// none.
TEST(TrayModule, StatusNotifierItems) {
  // No watcher on the bus: a clear answer, not a silent icon nobody shows.
  run_table({{"main", "tray|new", {{"options", {{"id", "early"}}}}, err("no status notifier host on this desktop")}});
  FakeService watcher("watcher");
  ASSERT_TRUE(watcher.ready()) << watcher.log_text();
  // One pixel of four bytes, which the watcher later reports as IconPixmap {1, 1, 4}: width,
  // height and number of bytes.
  const json icon = calls("hud", {{"plugin:image|new", {{"rgba", {10, 20, 30, 255}}, {"width", 1}, {"height", 1}}}})[0];
  const json item =
      calls("hud", {{"plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "open"}, {"text", "Open"}}}}}})[0];
  const json menu = calls(
      "hud", {{"plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{item["ok"][0], "MenuItem"}}}}}}}})[0];
  // The test sends no click and chooses no item itself; both come from the watcher's side once the
  // tray exists. Listening therefore starts before tray|new, or the events could pass unheard.
  for (const char* e : {"tray:event", "menu:activated"}) listen_in("hud", e);
  clear_events();
  // image|new answers a bare number and menu|new a pair, hence icon["ok"] beside menu["ok"][0].
  const json tray =
      calls("hud",
            {{"plugin:tray|new",
              {{"options",
                {{"id", "probe-tray"}, {"icon", icon["ok"]}, {"menu", menu["ok"][0]}, {"tooltip", "Probe tip"}}}}}})[0];
  ASSERT_TRUE(matches(ok({"<number>", "probe-tray"}), tray)) << tray;
  const auto props = watcher.wait_for("properties");
  ASSERT_TRUE(props) << watcher.log_text();
  EXPECT_TRUE(matches(json{{"Id", "probe-tray"},
                           {"Title", "Probe"},
                           {"Status", "Active"},
                           {"Category", "ApplicationStatus"},
                           {"IconPixmap", {{1, 1, 4}}},
                           {"ToolTip", {"", json::array(), "Probe tip", ""}}},
                      (*props)["values"]))
      << *props;
  // A layout node is its id, its properties and its children: the root has id 0 and one child, the
  // Open item, which has no children.
  const auto layout = watcher.wait_for("layout");
  ASSERT_TRUE(layout);
  EXPECT_TRUE(matches(json{0, "<object>", {{"<number>", {{"label", "Open"}, {"enabled", true}}, json::array()}}},
                      (*layout)["layout"]))
      << *layout;
  const auto click = wait_event("hud", "tray:event", 5s);
  ASSERT_TRUE(click) << watcher.log_text();
  EXPECT_TRUE(
      matches(json{{"id", "probe-tray"}, {"type", "Click"}, {"button", "Left"}, {"position", {{"x", 10}, {"y", 20}}}},
              (*click)["payload"]));
  const auto chosen = wait_event("hud", "menu:activated", 5s);
  ASSERT_TRUE(chosen) << watcher.log_text();
  EXPECT_EQ((*chosen)["payload"], (json{{"id", "open"}}));
  // Tray ids are shared between windows: main finds and removes by id the tray that hud made. The
  // duplicate id must be tried before the removal. Afterwards hud's number still leads to an
  // answer of its own, "was removed" and not "unknown resource", while a search by id gives null.
  run_table({
      {"main", "tray|get_by_id", {{"id", "probe-tray"}}, ok("<number>")},
      {"hud", "tray|set_title", {{"rid", tray["ok"][0]}, {"title", "Recording"}}, ok(nullptr)},
      {"hud",
       "tray|set_visible",
       {{"rid", tray["ok"][0]}, {"visible", "yes"}},
       err("argument visible must be true or false")},
      {"hud",
       "tray|set_icon_as_template",
       {{"rid", tray["ok"][0]}, {"asTemplate", true}},
       err("(a macOS notion) has no counterpart on Linux")},
      {"hud", "tray|set_temp_dir_path", {{"path", "/tmp"}}, err("has no counterpart here")},
      {"hud",
       "tray|new",
       {{"options", {{"id", "probe-tray"}}}},
       err("argument options.id is already the id of a tray")},
      {"hud",
       "tray|set_icon",
       {{"rid", tray["ok"][0]}, {"icon", "../../etc/icon.png"}},
       err("argument icon is refused")},
      {"main", "tray|remove_by_id", {{"id", "probe-tray"}}, ok(nullptr)},
      {"hud", "tray|set_title", {{"rid", tray["ok"][0]}, {"title", "gone"}}, err("was removed")},
      {"main", "tray|get_by_id", {{"id", "probe-tray"}}, ok(nullptr)},
  });
}

}  // namespace
}  // namespace quenzar::fw::testing
