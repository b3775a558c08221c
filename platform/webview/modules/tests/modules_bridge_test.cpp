// The framework's modules through the real command bridge: four windows (main and the three
// overlays), each showing a small test page that calls module commands with the program's own
// command policy, under a private X server and session bus (the xvfb-session rig). A fake
// notification server, a fake status-notifier watcher and a fake xdg-open stand in for the
// desktop. One table of calls per module: the shape of an answer, an argument error, a window
// the command is not granted to.
//
// The main loop owns the main thread; the tests run on a thread of their own.
#include "platform/webview/modules/tests/bridge_rig.hpp"

#include "platform/webview/answer_parts.hpp"
#include "platform/webview/modules/modules.hpp"
#include "platform/webview/modules/program_hooks.hpp"
#include "platform/webview/scoped_paths.hpp"
#include "platform/webview/state.hpp"
#include "tests/rigs/run_on_main.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <random>
#include <thread>

using namespace quenzar;
using namespace quenzar::fw;
using namespace quenzar::fw::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// --- the program's parts the modules borrow, recorded -------------------------------------

struct Borrowed {
  std::mutex m;
  bool autostart = false;
  std::vector<std::uint32_t> saved_flags;
  std::vector<std::pair<std::string, std::uint32_t>> restored;
};
Borrowed g_borrowed;

void lend_program_parts(App& app) {
  app.state().manage(
      std::make_shared<modules::AutostartEntry>(modules::AutostartEntry{[] {
                                                                          std::lock_guard l(g_borrowed.m);
                                                                          g_borrowed.autostart = true;
                                                                          return Status(Ok{});
                                                                        },
                                                                        [] {
                                                                          std::lock_guard l(g_borrowed.m);
                                                                          g_borrowed.autostart = false;
                                                                          return Status(Ok{});
                                                                        },
                                                                        [] {
                                                                          std::lock_guard l(g_borrowed.m);
                                                                          return g_borrowed.autostart;
                                                                        }}));
  app.state().manage(std::make_shared<modules::WindowStateStore>(
      modules::WindowStateStore{".window-state.json",
                                [](App&, std::uint32_t flags) {
                                  std::lock_guard l(g_borrowed.m);
                                  g_borrowed.saved_flags.push_back(flags);
                                  return Status(Ok{});
                                },
                                [](App&, std::string_view label, std::uint32_t flags) {
                                  std::lock_guard l(g_borrowed.m);
                                  g_borrowed.restored.emplace_back(std::string(label), flags);
                                  return Status(Ok{});
                                }}));
}

// --- what the tests share -------------------------------------------------------------------

// Puts the test's user-dirs.dirs (and a Downloads link) back however the test ends.
struct DownloadSetting {
  fs::path home = getenv("HOME");
  fs::path config = getenv("XDG_CONFIG_HOME") ? fs::path(getenv("XDG_CONFIG_HOME")) : home / ".config";
  void set(const std::string& line) { write_text(config / "user-dirs.dirs", line + "\n"); }
  void link_downloads_to(const fs::path& target) {
    fs::rename(home / "Downloads", home / "Downloads.kept");
    fs::create_symlink(target, home / "Downloads");
  }
  ~DownloadSetting() {
    if (fs::is_symlink(home / "Downloads")) {
      fs::remove(home / "Downloads");
      fs::rename(home / "Downloads.kept", home / "Downloads");
    }
    set("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"");
  }
};

// The bytes of `list`, a JSON list of numbers.
std::string bytes_from(const json& list) {
  std::string out;
  for (const auto& b : list) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}

// A Unix socket listening at `path` for the life of the object.
struct SocketFile {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit SocketFile(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::listen(fd, 1), 0);
  }
  ~SocketFile() { ::close(fd); }
};

// --- tables ---------------------------------------------------------------------------------

TEST(AppModule, WhatTheProgramIs) {
  run_table({
      {"main", "app|version", {}, ok("1.2.0")},
      {"pill", "app|version", {}, ok("1.2.0")},
      {"hud", "app|name", {}, ok("Probe")},
      {"main", "app|identifier", {}, ok("com.quenzar.modules-probe")},
      {"main", "app|toolkit_version", {}, ok("<string>")},
      {"notification", "app|supports_multiple_windows", {}, ok(true)},
      {"main", "app|bundle_type", {}, ok("<any>")},
      {"main", "app|default_window_icon", {}, ok("<number>")},
      {"hud", "app|default_window_icon", {}, refused("plugin:app|default_window_icon")},
      {"main", "app|register_listener", {{"event", "back-button"}}, err("has no counterpart on Linux")},
      {"main", "app|register_listener", {}, err("argument event is missing")},
  });
  // The icon is an image of the window's own.
  const json icon = calls("main", {{"plugin:app|default_window_icon", json::object()}})[0]["ok"];
  EXPECT_TRUE(matches(json{{"ok", {{"width", 32}, {"height", 32}}}},
                      calls("main", {{"plugin:image|size", {{"rid", icon}}}})[0]));
  EXPECT_TRUE(matches(err("unknown resource"), calls("hud", {{"plugin:image|size", {{"rid", icon}}}})[0]));
}

TEST(EventModule, PagesHearWhatTheyListenTo) {
  run_table({
      {"main", "event|listen", {{"event", "probe:ping"}}, ok("<number>")},
      {"hud", "event|listen", {{"event", "probe:ping"}}, ok("<number>")},
      {"main", "event|listen", {{"event", "bad name!"}}, err("argument event may hold only")},
      {"main", "event|unlisten", {{"event", "probe:ping"}, {"eventId", 999999}}, err("has no listener 999999")},
      {"main", "event|emit_to", {{"target", "nowhere"}, {"event", "probe:ping"}}, err("no window is labelled nowhere")},
      {"main", "event|emit_to", {{"target", 7}, {"event", "probe:ping"}}, err("argument target must be")},
  });
  listen_in("main", "probe:ping");
  listen_in("hud", "probe:ping");
  clear_events();
  ASSERT_TRUE(matches(ok(nullptr),
                      calls("main", {{"plugin:event|emit_to",
                                      {{"target", {{"label", "hud"}}}, {"event", "probe:ping"}, {"payload", 5}}}})[0]));
  EXPECT_TRUE(wait_event("hud", "probe:ping", 5s).has_value());
  ASSERT_TRUE(
      matches(ok(nullptr), calls("pill", {{"plugin:event|emit", {{"event", "probe:ping"}, {"payload", 6}}}})[0]));
  const auto at_main = wait_event("main", "probe:ping", 5s);
  ASSERT_TRUE(at_main.has_value());
  EXPECT_EQ((*at_main)["payload"], 6) << "the emit_to for hud never reached main";
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(seen_event("pill", "probe:ping")) << "pill does not listen";
  EXPECT_FALSE(seen_event("notification", "probe:ping"));
}

TEST(PathModule, FoldersAndArithmetic) {
  const std::string home = getenv("HOME");
  run_table({
      {"main", "path|resolve_directory", {{"directory", "Download"}}, ok(home + "/Downloads")},
      {"hud",
       "path|resolve_directory",
       {{"directory", "AppLog"}, {"path", "a/../hud.log"}},
       ok(std::string(getenv("XDG_DATA_HOME")) + "/com.quenzar.modules-probe/logs/hud.log")},
      {"main", "path|resolve_directory", {{"directory", "Downloads"}}, err("unknown base folder: Downloads")},
      {"main",
       "path|resolve_directory",
       {{"directory", "Home"}, {"path", "/etc"}},
       err("argument path must be relative")},
      {"main", "path|join", {{"paths", {"/a", "b", "../c"}}}, ok("/a/c")},
      {"main", "path|join", {{"paths", "/a"}}, err("argument paths must be a list of strings")},
      {"pill", "path|basename", {{"path", "/x/report.pdf"}, {"ext", "pdf"}}, ok("report")},
      {"main", "path|dirname", {{"path", "/"}}, err("has no parent folder")},
      {"main", "path|extname", {{"path", "/x/archive.tar.gz"}}, ok("gz")},
      {"main", "path|is_absolute", {{"path", "rel/x"}}, ok(false)},
      {"main", "path|normalize", {{"path", "/a/./b//../c"}}, ok("/a/c")},
      {"main", "path|resolve", {{"paths", {"/tmp", "x"}}}, ok("/tmp/x")},
  });
}

TEST(OsModule, SystemFacts) {
  run_table({
      {"main", "os|platform", {}, ok("linux")},
      {"main", "os|family", {}, ok("unix")},
      {"main", "os|os_type", {}, ok("linux")},
      {"main", "os|exe_extension", {}, ok("")},
      {"main", "os|arch", {}, ok("<string>")},
      {"main", "os|version", {}, ok("<string>")},
      {"hud", "os|locale", {}, ok("pt-BR")},
      {"hud", "os|platform", {}, refused("plugin:os|platform")},
      {"main", "os|hostname", {}, refused("plugin:os|hostname")},
  });
}

TEST(WindowModule, TheCallingWindow) {
  run_table({
      {"main", "window|set_title", {{"value", "Probe main"}}, ok(nullptr)},
      {"main", "window|title", {}, ok("Probe main")},
      {"hud", "window|set_title", {{"value", "x"}}, refused("plugin:window|set_title")},
      {"main", "window|set_size", {{"value", {{"width", 300}, {"height", 200}}}}, refused("plugin:window|set_size")},
      {"pill", "window|set_size", {{"value", {{"width", 320}, {"height", 90}}}}, ok(nullptr)},
      {"pill", "window|set_size", {{"value", {{"width", 0}, {"height", 90}}}}, err("width out of range: 0")},
      {"pill", "window|set_size", {{"value", {{"width", 200}, {"height", 16385}}}}, err("height out of range")},
      {"pill",
       "window|set_size",
       {{"value", {{"width", "wide"}, {"height", 9}}}},
       err("argument value.width must be a number")},
      {"pill", "window|set_position", {{"value", {{"x", 100}, {"y", 50}}}}, ok(nullptr)},
      {"pill", "window|set_position", {{"value", {{"x", 100000}, {"y", 50}}}}, err("is off the screens")},
      {"pill", "window|set_position", {{"value", {{"x", -319}, {"y", 0}, {"type", "Physical"}}}}, ok(nullptr)},
      {"pill",
       "window|set_position",
       {{"value", {{"x", 0}, {"y", 0}, {"type", "Device"}}}},
       err("argument value.type")},
      {"hud",
       "window|set_position",
       {{"label", "main"}, {"value", {{"x", 0}, {"y", 0}}}},
       refused("plugin:window|set_position")},
      {"main", "window|is_visible", {}, ok(true)},
      {"main", "window|is_visible", {{"label", "notification"}}, ok(false)},
      {"main", "window|get_all_windows", {}, ok(json{"hud", "pill", "notification", "main"})},
      {"main",
       "window|available_monitors",
       {},
       ok(json::array(
           {{{"size", {{"width", 1280}, {"height", 1024}}}, {"position", {{"x", 0}, {"y", 0}}}, {"scaleFactor", 1}}}))},
      {"notification", "window|primary_monitor", {}, ok("<any>")},
      {"hud", "window|monitor_from_point", {{"x", 5000}, {"y", 5}}, ok(nullptr)},
      {"main", "window|scale_factor", {}, ok(1)},
      {"main", "window|theme", {}, ok("<string>")},
      {"main", "window|is_minimizable", {}, ok(true)},
      {"main", "window|is_always_on_top", {{"label", "hud"}}, ok(true)},
      {"main", "window|activity_name", {}, err("an activity name (an Android notion) has no counterpart on Linux")},
      {"main", "window|inner_size", {}, ok({{"width", "<number>"}, {"height", "<number>"}})},
      {"main", "window|outer_position", {}, ok({{"x", "<number>"}, {"y", "<number>"}})},
      {"main", "window|cursor_position", {}, ok({{"x", "<number>"}, {"y", "<number>"}})},
      {"hud", "window|start_dragging", {}, err("the window hud is not shown")},
      {"main", "window|start_dragging", {}, refused("plugin:window|start_dragging")},
      {"main", "window|close", {}, refused("plugin:window|close")},
  });
  // The pill was sized and moved as asked, in the window itself.
  const auto [w, h, x] = quenzar::test::run_on_main([] {
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(rig_app().window("pill"), &width, &height);
    gtk_window_get_position(rig_app().window("pill"), &x, &y);
    return std::tuple{width, height, x};
  });
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 90);
  EXPECT_EQ(x, -319);
  // Showing, hiding and focusing another window that may itself be shown.
  run_table({
      {"main", "window|show", {{"label", "notification"}}, ok(nullptr)},
      {"main", "window|is_visible", {{"label", "notification"}}, ok(true)},
      {"notification", "window|hide", {}, ok(nullptr)},
      {"main", "window|is_visible", {{"label", "notification"}}, ok(false)},
  });
}

TEST(WebviewModule, TheCallingView) {
  run_table({
      {"hud",
       "webview|get_all_webviews",
       {},
       ok(json::array({{{"label", "hud"}, {"windowLabel", "hud"}},
                       {{"label", "pill"}, {"windowLabel", "pill"}},
                       {{"label", "notification"}, {"windowLabel", "notification"}},
                       {{"label", "main"}, {"windowLabel", "main"}}}))},
      {"main", "webview|webview_position", {}, ok({{"x", 0}, {"y", 0}})},
      {"main", "webview|webview_size", {}, ok({{"width", "<number>"}, {"height", "<number>"}})},
      {"main", "webview|set_webview_zoom", {}, refused("plugin:webview|set_webview_zoom")},
      {"pill", "webview|webview_size", {{"label", 3}}, err("argument label must be a string")},
  });
}

TEST(ImageModule, PixelsBytesAndFiles) {
  const json rgba = json::array({255, 0, 0, 255, 0, 0, 255, 128});
  const json made = calls("main", {{"plugin:image|new", {{"rgba", rgba}, {"width", 2}, {"height", 1}}}})[0];
  ASSERT_TRUE(matches(ok("<number>"), made)) << made;
  const json png = png_bytes(3, 2);
  const json decoded = calls("pill", {{"plugin:image|from_bytes", {{"bytes", png}}}})[0];
  ASSERT_TRUE(matches(ok("<number>"), decoded)) << decoded;
  run_table({
      {"main", "image|rgba", {{"rid", made["ok"]}}, ok(uint8array_of(bytes_from(rgba)))},
      {"main", "image|size", {{"rid", made["ok"]}}, ok({{"width", 2}, {"height", 1}})},
      {"pill", "image|size", {{"rid", decoded["ok"]}}, ok({{"width", 3}, {"height", 2}})},
      {"hud", "image|size", {{"rid", made["ok"]}}, err("unknown resource")},
      {"main",
       "image|new",
       {{"rgba", {1, 2, 3}}, {"width", 2}, {"height", 1}},
       err("argument rgba must hold width * height * 4 bytes")},
      {"main",
       "image|new",
       {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}},
       err("argument rgba must be a list of bytes")},
      {"main",
       "image|new",
       {{"rgba", json::array()}, {"width", 20000}, {"height", 1}},
       err("argument width must be between 1 and 16384")},
      {"main", "image|from_bytes", {{"bytes", {1, 2, 3, 4}}}, err("cannot read the image")},
      {"main", "image|from_path", {{"path", icon_file_name()}}, ok("<number>")},
      {"main", "image|from_path", {{"path", "../" + icon_file_name()}}, err("argument path is refused")},
      {"main",
       "image|from_path",
       {{"path", "/etc/hostname"}},
       err("argument path is refused: the path lies outside its folder")},
      {"main", "resources|close", {{"rid", made["ok"]}}, ok(nullptr)},
      {"main", "image|size", {{"rid", made["ok"]}}, err("unknown resource")},
      {"main", "resources|close", {{"rid", made["ok"]}}, err("unknown resource")},
  });
}

// The pixels of the largest image a page may make (4096 x 4096, from a small PNG) are 64 MiB: they
// reach the page as raw bytes, copied away from the main thread, and another window's call is
// answered meanwhile. As a JSON list of numbers they held every window up for seconds.
TEST(ImageModule, TheLargestImageHoldsNoWindowUp) {
  const json made = calls("hud", {{"plugin:image|from_bytes", {{"bytes", png_bytes(4096, 4096)}}}})[0];
  ASSERT_TRUE(matches(ok("<number>"), made)) << made;
  const int pixels = start_calls("hud", {{"plugin:image|rgba", {{"rid", made["ok"]}}}});
  // The bound of a wait, not a speed goal: the old way took the main thread for about 11 s.
  EXPECT_EQ(results_of(start_calls("main", {{"plugin:app|version", json::object()}}), 5s)[0], ok("1.2.0"));
  std::string expected;
  expected.reserve(std::size_t{64} << 20);
  for (int i = 0; i < 4096 * 4096; ++i) expected += "\x33\x66\xcc\xff";  // png_bytes' colour
  EXPECT_EQ(results_of(pixels, 120s)[0], ok(uint8array_of(expected)));
  EXPECT_TRUE(matches(ok(nullptr), calls("hud", {{"plugin:resources|close", {{"rid", made["ok"]}}}})[0]));
}

TEST(MenuModule, ItemsMenusAndTheWindowsMenuBar) {
  const json item = calls(
      "main",
      {{"plugin:menu|new",
        {{"kind", "MenuItem"}, {"options", {{"id", "hello"}, {"text", "Hello"}, {"accelerator", "CmdOrCtrl+H"}}}}}})[0];
  ASSERT_TRUE(matches(ok({"<number>", "hello"}), item)) << item;
  const json check =
      calls("main", {{"plugin:menu|new", {{"kind", "Check"}, {"options", {{"id", "mute"}, {"text", "Mute"}}}}}})[0];
  const json quit = calls("main", {{"plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Quit"}}}}}})[0];
  const json menu = calls(
      "main", {{"plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{item["ok"][0], "MenuItem"}}}}}}}})[0];
  ASSERT_TRUE(matches(ok({"<number>", "<string>"}), menu)) << menu;
  const json rid = menu["ok"][0];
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
  clear_events();
  const std::string label = quenzar::test::run_on_main([] {
    GtkWidget* bar = find_menu_bar(rig_app().window("main"));
    if (!bar) return std::string("no menu bar");
    GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
    std::string text = items ? gtk_menu_item_get_label(GTK_MENU_ITEM(items->data)) : "empty";
    if (items) gtk_menu_item_activate(GTK_MENU_ITEM(items->data));
    g_list_free(items);
    return text;
  });
  EXPECT_EQ(label, "Hello there");
  const auto activated = wait_event("main", "menu:activated", 5s);
  ASSERT_TRUE(activated.has_value());
  EXPECT_EQ((*activated)["payload"], (json{{"id", "hello"}}));
}

TEST(TrayModule, StatusNotifierItems) {
  // No watcher on the bus: a clear answer, not a silent icon nobody shows.
  run_table({{"main", "tray|new", {{"options", {{"id", "early"}}}}, err("no status notifier host on this desktop")}});
  FakeService watcher("watcher");
  ASSERT_TRUE(watcher.ready()) << watcher.log_text();
  const json icon = calls("hud", {{"plugin:image|new", {{"rgba", {10, 20, 30, 255}}, {"width", 1}, {"height", 1}}}})[0];
  const json item =
      calls("hud", {{"plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "open"}, {"text", "Open"}}}}}})[0];
  const json menu = calls(
      "hud", {{"plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{item["ok"][0], "MenuItem"}}}}}}}})[0];
  for (const char* e : {"tray:event", "menu:activated"}) listen_in("hud", e);
  clear_events();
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

TEST(StoreModule, SharedValuesWrittenWhole) {
  const json loaded = calls(
      "main", {{"plugin:store|load",
                {{"path", "prefs.json"}, {"options", {{"defaults", {{"theme", "dark"}}}, {"autoSave", false}}}}}})[0];
  ASSERT_TRUE(matches(ok("<number>"), loaded)) << loaded;
  const json rid = loaded["ok"];
  run_table({
      {"main", "store|get", {{"rid", rid}, {"key", "theme"}}, ok({"dark", true})},
      {"main", "store|set", {{"rid", rid}, {"key", "volume"}, {"value", 7}}, ok(nullptr)},
      {"main", "store|has", {{"rid", rid}, {"key", "volume"}}, ok(true)},
      {"main", "store|get", {{"rid", rid}, {"key", "nothing"}}, ok({nullptr, false})},
      {"main", "store|keys", {{"rid", rid}}, ok({"theme", "volume"})},
      {"main",
       "store|entries",
       {{"rid", rid}},
       ok(json::array({json::array({"theme", "dark"}), json::array({"volume", 7})}))},
      {"main", "store|length", {{"rid", rid}}, ok(2)},
      {"main", "store|set", {{"rid", rid}}, err("argument key is missing")},
      {"main", "store|save", {{"rid", rid}}, ok(nullptr)},
      {"main",
       "store|load",
       {{"path", "../prefs.json"}},
       err("argument path is refused: the path holds a \".\" or \"..\" name")},
      {"main",
       "store|load",
       {{"path", "sub/prefs.json"}},
       err("argument path is refused: a store name is one plain file name")},
      {"main", "store|get_store", {{"path", "/etc/passwd"}}, err("argument path is refused")},
      {"pill", "store|get_store", {{"path", "never-loaded.json"}}, ok(nullptr)},
  });
  EXPECT_EQ(json::parse(read_text(data_dir() / "stores/prefs.json")), (json{{"theme", "dark"}, {"volume", 7}}));
  // Another window sees the same store; its changes are saved by themselves.
  const json shared = calls("pill", {{"plugin:store|get_store", {{"path", "prefs.json"}}}})[0];
  ASSERT_TRUE(matches(ok("<number>"), shared));
  run_table({
      {"pill", "store|get", {{"rid", shared["ok"]}, {"key", "volume"}}, ok({7, true})},
      {"pill", "store|delete", {{"rid", shared["ok"]}, {"key", "volume"}}, ok(true)},
      {"main", "store|values", {{"rid", rid}}, ok({"dark"})},
      {"main", "store|reset", {{"rid", rid}}, ok(nullptr)},
  });
  const json autosaved = calls("hud", {{"plugin:store|load", {{"path", "auto.json"}}}})[0];
  ASSERT_TRUE(matches(
      ok(nullptr), calls("hud", {{"plugin:store|set", {{"rid", autosaved["ok"]}, {"key", "k"}, {"value", "v"}}}})[0]));
  EXPECT_TRUE(eventually(
      [] { return read_text(data_dir() / "stores/auto.json").find("\"k\": \"v\"") != std::string::npos; }, 5s))
      << "the change was saved by itself";
}

// A store is read back only up to 16 MiB. A set that would make it larger is refused and the store
// keeps what it held; a save of a store grown larger (a large file under large defaults) is refused
// and the file keeps what it held. What was saved reads back.
TEST(StoreModule, NeverSavedBeyondWhatLoads) {
  const std::string three(std::size_t{3} << 20, 'x');
  const json rid =
      calls("hud", {{"plugin:store|load", {{"path", "large.json"}, {"options", {{"autoSave", false}}}}}})[0]["ok"];
  std::vector<Row> rows;
  for (const char* key : {"k1", "k2", "k3", "k4", "k5"})
    rows.push_back({"hud", "store|set", {{"rid", rid}, {"key", key}, {"value", three}}, ok(nullptr)});
  rows.push_back({"hud",
                  "store|set",
                  {{"rid", rid}, {"key", "k6"}, {"value", three}},
                  err("cannot set k6: the store would take 18.0 MiB, more than the 16 MiB it could be read back "
                      "with; the store keeps what it held")});
  rows.push_back({"hud", "store|keys", {{"rid", rid}}, ok({"k1", "k2", "k3", "k4", "k5"})});
  rows.push_back({"hud", "store|save", {{"rid", rid}}, ok(nullptr)});
  rows.push_back({"hud", "store|reload", {{"rid", rid}}, ok(nullptr)});
  rows.push_back({"hud", "store|length", {{"rid", rid}}, ok(5)});
  run_table(rows);

  const fs::path grown = data_dir() / "stores/grown.json";
  write_text(grown, json{{"kept", std::string(std::size_t{14} << 20, 'y')}}.dump());
  const std::string before = read_text(grown);
  const json loaded = calls(
      "hud", {{"plugin:store|load",
               {{"path", "grown.json"}, {"options", {{"defaults", {{"extra", three}}}, {"autoSave", false}}}}}})[0];
  ASSERT_TRUE(matches(ok("<number>"), loaded)) << loaded.dump().substr(0, 200);
  run_table({{"hud",
              "store|save",
              {{"rid", loaded["ok"]}},
              err("cannot save " + grown.string() +
                  ": the store would take 17.0 MiB, more than the 16 MiB it could be read back with; the file keeps "
                  "what it held")}});
  EXPECT_TRUE(read_text(grown) == before) << "the file changed";
  run_table({
      {"hud", "store|delete", {{"rid", loaded["ok"]}, {"key", "extra"}}, ok(true)},
      {"hud", "store|save", {{"rid", loaded["ok"]}}, ok(nullptr)},
  });
  EXPECT_TRUE(json::parse(read_text(grown)) == json::parse(before));
}

// Written here, read back by the next process (the store's restart test runs both in turn).
TEST(StoreAcrossRestart, Write) {
  if (!getenv("QUENZAR_STORE_PHASE")) GTEST_SKIP() << "part of the restart test";
  const json rid = calls("main", {{"plugin:store|load", {{"path", "kept.json"}}}})[0]["ok"];
  ASSERT_TRUE(matches(ok(nullptr), calls("main", {{"plugin:store|set",
                                                   {{"rid", rid}, {"key", "serverUrl"}, {"value", "wss://relay.test"}}},
                                                  {"plugin:store|save", {{"rid", rid}}}})[1]));
}
TEST(StoreAcrossRestart, ReadBack) {
  if (!getenv("QUENZAR_STORE_PHASE")) GTEST_SKIP() << "part of the restart test";
  const json rid = calls("hud", {{"plugin:store|load", {{"path", "kept.json"}}}})[0]["ok"];
  EXPECT_TRUE(matches(ok({"wss://relay.test", true}),
                      calls("hud", {{"plugin:store|get", {{"rid", rid}, {"key", "serverUrl"}}}})[0]));
}

TEST(NotificationModule, ThroughTheDesktopsServer) {
  run_table({{"main", "notification|permission_state", {}, ok("denied")},
             {"main",
              "notification|notify",
              {{"options", {{"title", "x"}}}},
              err("no notification server runs on this desktop")}});
  {
    // A server that takes calls and never answers holds up neither the page nor the program.
    FakeService stalled("stalled");
    ASSERT_TRUE(stalled.ready()) << stalled.log_text();
    const auto asked = std::chrono::steady_clock::now();
    const int pending = start_calls("main", {{"plugin:notification|notify", {{"options", {{"title", "x"}}}}}});
    ASSERT_TRUE(stalled.wait_for("GetCapabilities"));
    EXPECT_TRUE(matches(ok("1.2.0"), calls("main", {{"plugin:app|version", json::object()}})[0]));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << "the program went on answering";
    EXPECT_TRUE(matches(err("the notification server failed: Timeout was reached"), results_of(pending, 15s)[0]));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 12s);
  }
  FakeService server("notifications");
  ASSERT_TRUE(server.ready()) << server.log_text();
  run_table({
      {"main", "notification|permission_state", {}, ok("granted")},
      {"hud", "notification|is_permission_granted", {}, ok(true)},
      {"main",
       "notification|register_action_types",
       {{"types", {{{"id", "capture"}, {"actions", {{{"id", "retry"}, {"title", "Retry"}}}}}}}},
       ok(nullptr)},
      {"main", "notification|register_listener", {{"event", "actionPerformed"}}, ok("<number>")},
      {"main", "notification|register_listener", {{"event", "received"}}, err("has no counterpart on Linux")},
      {"main",
       "notification|notify",
       {{"options", {{"title", "x"}, {"schedule", {{"at", 1}}}}}},
       err("scheduling a notification for later has no counterpart")},
      {"main",
       "notification|notify",
       {{"options", {{"title", "x"}, {"icon", "/home/u/.ssh/id_rsa"}}}},
       err("argument options.icon must be an icon-theme name")},
      {"main",
       "notification|notify",
       {{"options", {{"title", "x"}, {"actionTypeId", "nope"}}}},
       err("argument options.actionTypeId names no registered action type")},
      {"main", "notification|notify", {{"options", {{"body", "no title"}}}}, err("argument options.title is missing")},
      {"main", "notification|create_channel", {{"id", "c"}}, err("(an Android notion) has no counterpart on Linux")},
  });
  clear_events();
  listen_in("main", "notification:action-performed");
  run_table({{"main",
              "notification|notify",
              {{"options",
                {{"id", 7},
                 {"title", "Capture failed"},
                 {"body", "<b>relay</b> & mic"},
                 {"actionTypeId", "capture"},
                 {"silent", true}}}},
              ok(nullptr)}});
  const auto sent = server.wait_for("Notify");
  ASSERT_TRUE(sent) << server.log_text();
  EXPECT_TRUE(matches(json{{"app_name", "Probe"},
                           {"replaces_id", 0},
                           {"icon", ""},
                           {"summary", "Capture failed"},
                           {"body", "&lt;b&gt;relay&lt;/b&gt; &amp; mic"},
                           {"actions", {"retry", "Retry"}},
                           {"hints", {{"desktop-entry", "com.quenzar.modules-probe"}, {"suppress-sound", true}}},
                           {"timeout", -1}},
                      *sent))
      << *sent;
  // The server invokes the action; the page hears it under its own id.
  const auto action = wait_event("main", "notification:action-performed", 5s);
  ASSERT_TRUE(action) << server.log_text();
  EXPECT_EQ((*action)["payload"], (json{{"id", 7}, {"actionId", "retry"}, {"actionTypeId", "capture"}}));
  // An action signal from anyone but the server is not believed.
  clear_events();
  spoof_action_signal((*sent)["id"].get<std::uint32_t>());
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(seen_event("main", "notification:action-performed"));

  run_table({
      {"pill",
       "notification|get_active",
       {},
       ok({{{"id", 7}, {"title", "Capture failed"}, {"body", "<b>relay</b> & mic"}}})},
      {"hud", "notification|show", {{"options", {{"id", 7}, {"title", "Capture failed again"}}}}, ok(nullptr)},
      {"main", "notification|get_pending", {}, ok(json::array())},
      {"main", "notification|remove_active", {{"notifications", {7}}}, ok(nullptr)},
      {"main", "notification|get_active", {}, ok(json::array())},
      {"main", "notification|remove_active", {{"notifications", {7}}}, err("no notification 7 is on screen")},
      {"main", "notification|batch", {{"notifications", {{{"title", "one"}}, {{"title", "two"}}}}}, ok(nullptr)},
  });
  const auto lines = server.calls("Notify");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1]["replaces_id"], (*sent)["id"]) << "the same id replaces the notification on screen";
  EXPECT_EQ(lines[2]["summary"], "one");
  EXPECT_EQ(lines[3]["summary"], "two");
  EXPECT_EQ(server.calls("CloseNotification").size(), 1u);
}

TEST(OpenerModule, OnlyWhatTheScopeAllows) {
  const fs::path downloads = fs::path(getenv("HOME")) / "Downloads";
  write_text(downloads / "report.pdf", "%PDF");
  write_text(fs::path(getenv("HOME")) / "private.txt", "secret");
  fs::create_symlink(fs::path(getenv("HOME")) / "private.txt", downloads / "shortcut.txt");
  run_table({
      {"main", "opener|open_url", {{"url", "https://example.com/a?b=1"}}, ok(nullptr)},
      {"main", "opener|open_url", {{"url", "mailto:team@example.com"}}, ok(nullptr)},
      {"main", "opener|open_url", {{"url", "ms-settings:privacy-notifications"}}, ok(nullptr)},
      {"main", "opener|open_path", {{"path", (downloads / "report.pdf").string()}}, ok(nullptr)},
      {"main",
       "opener|open_url",
       {{"url", "https://example.com/fail"}},
       err("xdg-open could not open https://example.com/fail (exit status 4)")},
      {"main", "opener|open_url", {{"url", "file:///etc/passwd"}}, err("Not allowed to open url file:///etc/passwd")},
      {"main", "opener|open_url", {{"url", "ms-settings:display"}}, err("Not allowed to open url")},
      {"main", "opener|open_url", {{"url", "https://example.com/a b"}}, err("Not allowed to open url")},
      {"main",
       "opener|open_url",
       {{"url", "https://example.com"}, {"with", "sh"}},
       err("argument with is not offered")},
      {"main", "opener|open_path", {{"path", (downloads / "shortcut.txt").string()}}, err("Not allowed to open path")},
      {"main",
       "opener|open_path",
       {{"path", (downloads / "../private.txt").string()}},
       err("Not allowed to open path")},
      {"main", "opener|open_path", {{"path", "/etc/passwd"}}, err("Not allowed to open path /etc/passwd")},
      {"main",
       "opener|reveal_item_in_dir",
       {{"paths", {(downloads / "report.pdf").string()}}},
       err("Not allowed to open path")},
      {"hud", "opener|open_url", {{"url", "https://example.com"}}, refused("plugin:opener|open_url")},
  });
  // An xdg-open that keeps running is waited for 10 s at most, and not by the main thread.
  const auto asked = std::chrono::steady_clock::now();
  const int slow = start_calls("main", {{"plugin:opener|open_url", {{"url", "https://example.com/hang"}}}});
  EXPECT_TRUE(matches(ok("1.2.0"), calls("main", {{"plugin:app|version", json::object()}})[0]));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  EXPECT_EQ(results_of(slow, 20s), (json{{{"ok", nullptr}}})) << "a program still running was started";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
  // Each handed to xdg-open as its one argument, the path as the check resolved it.
  EXPECT_EQ(xdg_open_calls(), (std::vector<std::vector<std::string>>{{"https://example.com/a?b=1"},
                                                                     {"mailto:team@example.com"},
                                                                     {"ms-settings:privacy-notifications"},
                                                                     {fs::canonical(downloads / "report.pdf").string()},
                                                                     {"https://example.com/fail"},
                                                                     {"https://example.com/hang"}}));
}

TEST(FsModule, ScopedReads) {
  if (getenv("QUENZAR_PROBE_FS_SCOPE")) GTEST_SKIP() << "the policy was given scopes of the test's own";
  const fs::path logs = data_dir() / "logs";
  write_text(logs / "day/hud.log", "line one\nline two\n");
  write_text(fs::path(getenv("HOME")) / "Downloads/notes.txt", "notes");
  write_text(fs::path(getenv("HOME")) / "Downloads/sub/inner.txt", "inner");
  write_text(fs::path(getenv("HOME")) / "private.txt", "secret");
  std::error_code ec;
  fs::create_symlink(fs::path(getenv("HOME")) / "private.txt", logs / "day/link.log", ec);
  fs::create_symlink(fs::path(getenv("HOME")), fs::path(getenv("HOME")) / "Downloads/up", ec);
  const fs::path pipe = fs::path(getenv("HOME")) / "Downloads/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const SocketFile socket(fs::path(getenv("HOME")) / "Downloads/socket");
  const json download{{"baseDir", "Download"}};
  run_table({
      // Only a regular file is read: a FIFO would hold a thread of the blocking pool until a writer
      // came, a device may give bytes without end.
      {"main",
       "fs|read_file",
       {{"path", pipe.string()}},
       err("cannot read " + pipe.string() + ": it is a FIFO, not a regular file")},
      {"main", "fs|read_file", {{"path", "pipe"}, {"options", download}}, err("it is a FIFO, not a regular file")},
      {"main", "fs|read_file", {{"path", "socket"}, {"options", download}}, err("it is a socket, not a regular file")},
      {"main", "fs|read_file", {{"path", "sub/inner.txt"}, {"options", download}}, ok(uint8array_of("inner"))},
      // ".." below a base folder is refused as in an absolute path: it is never joined away, so
      // neither "sub/.." nor a link on the way ("up" leads to the home folder) reads another file.
      {"main", "fs|read_file", {{"path", "sub/../notes.txt"}, {"options", download}}, err("forbidden path")},
      {"main", "fs|read_file", {{"path", "up/../notes.txt"}, {"options", download}}, err("forbidden path")},
      {"main", "fs|read_file", {{"path", "./notes.txt"}, {"options", download}}, err("forbidden path")},
      {"main", "fs|read_file", {{"path", (logs / "day/hud.log").string()}}, ok(uint8array_of("line one\nline two\n"))},
      {"main",
       "fs|read_file",
       {{"path", "day/hud.log"}, {"options", {{"baseDir", "AppLog"}}}},
       ok(uint8array_of("line one\nline two\n"))},
      {"main", "fs|read_file", {{"path", (logs / "day/link.log").string()}}, err("forbidden path")},
      {"main", "fs|read_file", {{"path", (fs::path(getenv("HOME")) / "private.txt").string()}}, err("forbidden path")},
      {"main", "fs|read_file", {{"path", (logs / "day/../../../private.txt").string()}}, err("forbidden path")},
      {"main",
       "fs|read_file",
       {{"path", "/etc/passwd"}, {"options", {{"baseDir", "Home"}}}},
       err("argument path must be relative")},
      // Granted without a scope: nothing is reachable.
      {"main", "fs|read_text_file", {{"path", (logs / "day/hud.log").string()}}, err("forbidden path")},
      {"main", "fs|exists", {{"path", (logs / "day/hud.log").string()}}, err("forbidden path")},
      {"main", "fs|read_file", {}, err("argument path is missing")},
      {"hud", "fs|read_file", {{"path", (logs / "day/hud.log").string()}}, refused("plugin:fs|read_file")},
      {"main", "fs|write_file", {{"path", "x"}}, refused("plugin:fs|write_file")},
  });

  // Eight reads of the FIFO at once leave the blocking pool free for the other windows.
  std::vector<int> reads;
  for (int i = 0; i < 8; ++i)
    reads.push_back(start_calls("main", {{"plugin:fs|read_file", {{"path", pipe.string()}}}}));
  EXPECT_TRUE(matches(ok("<number>"), calls("hud", {{"plugin:store|load", {{"path", "after-fifo.json"}}}})[0]));
  for (const int id : reads) EXPECT_TRUE(matches(err("it is a FIFO"), results_of(id)[0])) << results_of(id);
  if (const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);  // frees a reader

  // A device, in a download folder that holds one.
  DownloadSetting setting;
  setting.set("XDG_DOWNLOAD_DIR=\"/dev\"");
  run_table({{"main", "fs|read_file", {{"path", "/dev/zero"}}, err("it is a character device, not a regular file")}});
}

// A file larger than one part of an answer reaches the page whole and in order as a Uint8Array,
// up to the largest the module reads. The parts are the calling window's alone, each continuing
// where the previous one ended.
TEST(FsModule, LargeReadsArriveWhole) {
  if (getenv("QUENZAR_PROBE_FS_SCOPE")) GTEST_SKIP() << "the policy was given scopes of the test's own";
  const fs::path downloads = fs::path(getenv("HOME")) / "Downloads";
  constexpr std::size_t kPart = AnswerParts::kPartBytes;
  std::mt19937 random(11);
  std::vector<Row> rows;
  for (const std::size_t size : {std::size_t{0}, kPart, kPart + 1, 3 * kPart + 17, std::size_t{8} << 20}) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    const fs::path file = downloads / ("large-" + std::to_string(size) + ".bin");
    write_text(file, bytes);
    rows.push_back({"main", "fs|read_file", {{"path", file.string()}}, ok(uint8array_of(bytes))});
  }
  run_table(rows);

  // The answer as the bridge first gets it: the id and size of the answer kept in parts.
  const std::string file = (downloads / ("large-" + std::to_string(3 * kPart + 17) + ".bin")).string();
  const json first = raw_call("main", "ipc://localhost/plugin%3Afs%7Cread_file", json{{"path", file}}.dump());
  const std::string text = first.value("text", "");
  ASSERT_EQ(first["status"], 200) << text.substr(0, 200);
  const json kept = json::parse(text, nullptr, false);
  ASSERT_TRUE(kept.is_object() && kept.contains("id")) << "not an answer kept in parts: " << text.substr(0, 200);
  EXPECT_EQ(kept["size"], 3 * kPart + 17);
  EXPECT_EQ(kept["part"], kPart);
  const std::string parts = "ipc://parts/" + kept["id"].get<std::string>();
  EXPECT_EQ(raw_call("hud", parts, R"({"offset":0})")["status"], 404) << "another window continued main's answer";
  EXPECT_EQ(raw_call("main", parts, R"({"offset":1})")["status"], 400);
  EXPECT_EQ(raw_call("main", parts, R"({"offset":0})")["status"], 200);
  EXPECT_EQ(raw_call("main", parts, R"({"offset":0})")["status"], 400) << "a part was given twice";
}

// The configuration grants these without a scope; with one they do what their names say.
TEST(FsModule, WithAScopeOfTheirOwn) {
  if (!getenv("QUENZAR_PROBE_FS_SCOPE")) GTEST_SKIP() << "runs with scopes of the test's own";
  const fs::path downloads = fs::path(getenv("HOME")) / "Downloads";
  write_text(downloads / "lines.txt", "alpha\r\nbeta\n\ngamma");
  write_text(downloads / "latin1.txt", "caf\xe9");
  // A text answer larger than a part of an answer, whose parts end inside multi-byte characters.
  std::string large = "x";
  while (large.size() < 3 * AnswerParts::kPartBytes) large += "\u00e9\u20ac\U0001D11E";
  write_text(downloads / "large.txt", large);
  ::mkfifo((downloads / "pipe.txt").c_str(), 0600);
  const std::string d = downloads.string();
  run_table({
      {"main", "fs|read_text_file", {{"path", d + "/pipe.txt"}}, err("it is a FIFO, not a regular file")},
      {"main", "fs|read_text_file_lines", {{"path", d + "/pipe.txt"}}, err("it is a FIFO, not a regular file")},
      {"main", "fs|read_dir", {{"path", d + "/pipe.txt"}}, err("Not a directory")},
      {"main", "fs|read_text_file", {{"path", d + "/large.txt"}}, ok(large)},
      {"main", "fs|exists", {{"path", d + "/lines.txt"}}, ok(true)},
      {"main", "fs|exists", {{"path", d + "/missing.txt"}}, ok(false)},
      {"main", "fs|read_text_file", {{"path", d + "/lines.txt"}}, ok("alpha\r\nbeta\n\ngamma")},
      {"main", "fs|read_text_file", {{"path", d + "/latin1.txt"}}, err("is not UTF-8 text")},
      {"main", "fs|mkdir", {{"path", d + "/made"}}, ok(nullptr)},
      {"main", "fs|mkdir", {{"path", d + "/made"}}, err("File exists")},
      {"main", "fs|mkdir", {{"path", d + "/made"}, {"options", {{"recursive", true}}}}, ok(nullptr)},
      {"main", "fs|read_dir", {{"path", d + "/made"}}, ok(json::array())},
  });
  write_text(downloads / "box/inner.txt", "x");
  fs::create_directory(downloads / "box/sub");
  fs::create_symlink("/etc", downloads / "box/out");
  const json listing = calls("main", {{"plugin:fs|read_dir", {{"path", d + "/box"}}}})[0];
  ASSERT_TRUE(listing.contains("ok")) << listing;
  std::map<std::string, json> entries;
  for (const auto& e : listing["ok"]) entries[e["name"]] = e;
  EXPECT_EQ(entries,
            (std::map<std::string, json>{
                {"inner.txt", {{"name", "inner.txt"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}}},
                {"out", {{"name", "out"}, {"isDirectory", false}, {"isFile", false}, {"isSymlink", true}}},
                {"sub", {{"name", "sub"}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", false}}}}));
  // The scope reaches below the folder, not the folder itself, nor through a link out of it.
  EXPECT_TRUE(matches(err("forbidden path"), calls("main", {{"plugin:fs|read_dir", {{"path", d}}}})[0]));
  EXPECT_TRUE(matches(err("forbidden path"), calls("main", {{"plugin:fs|read_dir", {{"path", d + "/box/out"}}}})[0]));
  const json reader = calls("main", {{"plugin:fs|read_text_file_lines", {{"path", d + "/lines.txt"}}}})[0];
  ASSERT_TRUE(matches(ok("<number>"), reader)) << reader;
  std::vector<std::pair<std::string, json>> next(5, {"plugin:fs|read_text_file_lines_next", {{"rid", reader["ok"]}}});
  EXPECT_EQ(calls("main", next),
            (json{{{"ok", "alpha"}}, {{"ok", "beta"}}, {{"ok", ""}}, {{"ok", "gamma"}}, {{"ok", nullptr}}}));
}

TEST(DialogModule, AnsweredByTheUser) {
  write_text(fs::path(getenv("HOME")) / "Downloads/pick.txt", "x");
  struct Case {
    const char* name;
    json args;
    int response;
    json answer;
  } messages[] = {
      {"yes", {{"message", "Keep the recording?"}, {"buttons", "YesNo"}}, GTK_RESPONSE_YES, "Yes"},
      {"closed", {{"message", "Keep the recording?"}, {"buttons", "YesNoCancel"}}, GTK_RESPONSE_DELETE_EVENT, "Cancel"},
      {"labels",
       {{"message", "Stop?"}, {"kind", "warning"}, {"buttons", {{"ok", "Stop now"}, {"cancel", "Go on"}}}},
       GTK_RESPONSE_OK,
       "Stop now"},
  };
  for (const auto& m : messages) {
    const int id = start_calls("main", {{"plugin:dialog|message", m.args}});
    // While the dialog waits for the user, the program answers other calls.
    EXPECT_TRUE(matches(ok("Probe"), calls("hud", {{"plugin:app|name", json::object()}})[0])) << m.name;
    EXPECT_TRUE(answer_dialog([&](GtkWidget* dialog) {
      if (!GTK_IS_MESSAGE_DIALOG(dialog)) return false;
      EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
      EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), rig_app().window("main"));
      gtk_dialog_response(GTK_DIALOG(dialog), m.response);
      return true;
    })) << m.name;
    EXPECT_EQ(results_of(id), (json{{{"ok", m.answer}}})) << m.name;
  }
  // A file chosen in the file dialog, and a cancelled save.
  const int open = start_calls(
      "main", {{"plugin:dialog|open",
                {{"options", {{"multiple", true}, {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}}}}}});
  // The chooser takes the file once its folder has loaded; only then is the choice accepted.
  EXPECT_TRUE(answer_dialog([](GtkWidget* dialog) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(dialog)) return false;
    const std::string file = std::string(getenv("HOME")) + "/Downloads/pick.txt";
    gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    const bool ready = chosen && file == chosen;
    g_free(chosen);
    if (!ready) {
      gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), file.c_str());
      return false;
    }
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return true;
  }));
  EXPECT_EQ(results_of(open), (json{{{"ok", {std::string(getenv("HOME")) + "/Downloads/pick.txt"}}}}));
  const int save = start_calls("main", {{"plugin:dialog|save", {{"options", {{"defaultPath", "capture.wav"}}}}}});
  EXPECT_TRUE(answer_dialog([](GtkWidget* dialog) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(dialog)) return false;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    return true;
  }));
  EXPECT_EQ(results_of(save), (json{{{"ok", nullptr}}}));
  run_table({
      {"main", "dialog|message", {{"message", "x"}, {"kind", "fatal"}}, err("argument kind must be")},
      {"main", "dialog|message", {{"message", "x"}, {"buttons", "Maybe"}}, err("argument buttons must be")},
      {"main",
       "dialog|open",
       {{"options", {{"filters", {{{"name", "x"}, {"extensions", {"../x"}}}}}}}},
       err("must be plain extensions")},
      {"pill", "dialog|message", {{"message", "x"}}, refused("plugin:dialog|message")},
  });
}

TEST(ProgramModules, AutostartWindowStateDeepLinkLogUpdater) {
  run_table({
      {"main", "autostart|is_enabled", {}, ok(false)},
      {"main", "autostart|enable", {}, ok(nullptr)},
      {"main", "autostart|is_enabled", {}, ok(true)},
      {"hud", "autostart|enable", {}, refused("plugin:autostart|enable")},
      {"main", "window-state|filename", {}, ok(".window-state.json")},
      {"main", "window-state|save_window_state", {{"flags", 3}}, ok(nullptr)},
      {"main", "window-state|restore_state", {{"label", "main"}}, ok(nullptr)},
      {"main", "window-state|restore_state", {{"label", "elsewhere"}}, err("no window is labelled elsewhere")},
      {"main", "window-state|save_window_state", {{"flags", 64}}, err("argument flags must be between 0 and 63")},
      {"main", "deep-link|get_current", {}, ok({"quenzar://start?from=probe"})},
      {"hud", "deep-link|get_current", {}, refused("plugin:deep-link|get_current")},
      {"main", "deep-link|register", {{"protocol", "x"}}, refused("plugin:deep-link|register")},
      {"hud", "log|log", {{"level", 5}, {"message", "page broke"}, {"location", "hud.js"}}, ok(nullptr)},
      {"hud", "log|log", {{"level", 2}, {"message", "page chatter"}}, ok(nullptr)},
      {"hud", "log|log", {{"level", 9}, {"message", "x"}}, err("argument level must be between 1 and 5")},
      {"main", "updater|check", {}, err("<any>")},
      {"main", "updater|install", {{"rid", 424242}}, err("unknown resource")},
      {"notification", "updater|check", {}, refused("plugin:updater|check")},
      {"main", "process|exit", {{"code", 300}}, err("argument code must be between 0 and 255")},
      {"hud", "process|exit", {}, refused("plugin:process|exit")},
      {"main", "global-shortcut|register", {{"shortcut", "Ctrl+K"}}, err("is not available")},
  });
  {
    std::lock_guard l(g_borrowed.m);
    EXPECT_EQ(g_borrowed.saved_flags, std::vector<std::uint32_t>{3});
    EXPECT_EQ(g_borrowed.restored, (std::vector<std::pair<std::string, std::uint32_t>>{{"main", 63}}));
  }
  // A later launch's link replaces the one the program started with.
  rig_app().emit("deep-link-received", "quenzar://later");
  rig_app().emit("deep-link-received", "https://not-ours.example");
  EXPECT_TRUE(eventually(
      [] {
        return calls("main", {{"plugin:deep-link|get_current", json::object()}})[0] ==
               json{{"ok", {"quenzar://later"}}};
      },
      5s));
  const std::string log = read_text(log_file());
  EXPECT_NE(log.find("[ERROR][webview] hud.js: page broke"), std::string::npos) << log;
  EXPECT_EQ(log.find("page chatter"), std::string::npos) << "the webview target is held at WARN";
}

// --- what a hostile page tries ----------------------------------------------------------------

// A download folder that holds the home folder would open every file of the user: it is no download
// folder at all, however it is set.
TEST(HostilePage, ADownloadFolderAboveHomeReachesNothing) {
  DownloadSetting setting;
  const fs::path key = setting.home / ".ssh/id_rsa";
  write_text(key, "KEY");
  struct Case {
    const char* name;
    std::string line;
    bool downloads_link;
  } cases[] = {
      {"$HOME/..", "XDG_DOWNLOAD_DIR=\"$HOME/..\"", false},
      {"the parent of home", "XDG_DOWNLOAD_DIR=\"" + setting.home.parent_path().string() + "\"", false},
      {"Downloads a link to the parent of home", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.downloads_link) setting.link_downloads_to(setting.home.parent_path());
    setting.set(c.line);
    run_table({
        {"main", "fs|read_file", {{"path", key.string()}}, err("forbidden path")},
        {"main", "fs|read_file", {{"path", "id_rsa"}, {"options", {{"baseDir", "Download"}}}}, err("forbidden path")},
        {"main", "opener|open_path", {{"path", key.string()}}, err("Not allowed to open path")},
        {"main", "opener|reveal_item_in_dir", {{"paths", {key.string()}}}, err("Not allowed to open path")},
        {"main", "path|resolve_directory", {{"directory", "Download"}}, ok("<string>")},  // the setting is read
    });
  }
  for (const auto& args : xdg_open_calls())
    for (const auto& arg : args) EXPECT_EQ(arg.find(".ssh"), std::string::npos) << arg;
}

// A store is a plain name in a folder of its own: no name reaches the program's own files beside it.
TEST(HostilePage, StoreNamesReachOnlyStores) {
  const std::string geometry = R"({"main":{"width":1000,"height":700,"x":30,"y":40}})";
  write_text(data_dir() / ".window-state.json", geometry);
  const json loaded = calls("hud", {{"plugin:store|load", {{"path", ".window-state.json"}}}})[0];
  ASSERT_TRUE(matches(ok("<number>"), loaded)) << loaded;
  const json rid = loaded["ok"];
  const json off_screen{{"width", 1},  {"height", 1},      {"x", -30000},
                        {"y", -30000}, {"visible", false}, {"decorated", false}};
  run_table({
      {"hud", "store|get", {{"rid", rid}, {"key", "main"}}, ok({nullptr, false})},
      {"hud", "store|set", {{"rid", rid}, {"key", "main"}, {"value", off_screen}}, ok(nullptr)},
      {"hud", "store|save", {{"rid", rid}}, ok(nullptr)},
  });
  EXPECT_EQ(read_text(data_dir() / ".window-state.json"), geometry);
  EXPECT_EQ(json::parse(read_text(data_dir() / "stores/.window-state.json")), (json{{"main", off_screen}}));
  EXPECT_EQ(fs::status(data_dir() / "stores").permissions() & fs::perms::all, fs::perms::owner_all);
}

// The program's own events (deep links here, menu and tray activations) never come from a page, by
// either route; a page's own events still reach pages and native listeners.
TEST(HostilePage, ProgramEventsComeOnlyFromTheProgram) {
  const std::string forged = "quenzar://auth?code=forged";
  listen_in("main", "deep-link-received");
  clear_events();
  const std::string refusal = "event deep-link-received is sent only by the program, never by a page";
  run_table({
      {"pill", "event|emit", {{"event", "deep-link-received"}, {"payload", forged}}, err(refusal)},
      {"pill",
       "event|emit_to",
       {{"target", "main"}, {"event", "deep-link-received"}, {"payload", forged}},
       err(refusal)},
      {"hud",
       "event|emit",
       {{"event", "menu:activated"}, {"payload", {{"id", "quit"}}}},
       err("sent only by the program")},
  });
  EXPECT_EQ(page_emit("notification", "deep-link-received", forged), (json{{"err", refusal}}));
  EXPECT_EQ(page_emit("hud", "tray:event", {{"id", "t"}, {"type", "Click"}}),
            (json{{"err", "event tray:event is sent only by the program, never by a page"}}));
  const json current = calls("main", {{"plugin:deep-link|get_current", json::object()}})[0];
  EXPECT_FALSE(current.dump().find("forged") != std::string::npos) << current;
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(seen_event("main", "deep-link-received"));

  std::mutex m;
  std::vector<json> logged;
  const auto id = rig_app().listen("hud:log", [&](const json& p) {
    std::lock_guard l(m);
    logged.push_back(p);
  });
  EXPECT_EQ(page_emit("hud", "hud:log", {{"level", "warn"}, {"message", "m"}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard l(m);
        return !logged.empty();
      },
      5s))
      << "hud:log goes from the pages to the program";
  rig_app().unlisten(id);
}

// A key given twice is an argument error naming the argument that holds it, for the program's
// commands and the modules' alike: it never reaches a handler, whichever value would have won.
TEST(HostilePage, KeysGivenTwiceNeverReachAHandler) {
  const std::string log = (data_dir() / "logs/day/hud.log").string();
  write_text(log, "log");
  struct Case {
    std::string command;
    std::string body;
    std::string error;
  } cases[] = {
      {"audio_start",
       R"({"config":{"server_url":"ws://127.0.0.1:9/","auth_token":"first","session_id":"s","auth_token":"second"}})",
       "command audio_start: argument config duplicate field `auth_token`"},
      {"portal_bind_global_shortcuts",
       R"({"shortcuts":[{"id":"note","accelerator":"<Control>n","description":"d","id":"record"}]})",
       "command portal_bind_global_shortcuts: argument shortcuts duplicate field `id`"},
      {"plugin:fs|read_file", R"({"path":")" + log + R"(","path":"/etc/passwd"})",
       "command plugin:fs|read_file: argument path is given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const json answer = raw_call("main", "ipc://localhost/" + c.command, c.body);
    EXPECT_EQ(answer["status"], 400) << answer;
    EXPECT_EQ(answer["text"], json(c.error).dump()) << answer;
  }
}

// Every window and web-view command takes a "label": from an overlay it acts on the overlays only,
// never on "main"; "main" acts on any window that holds the command. Every window pair, every
// command; in a process of its own, since the calls that pass show, hide and focus windows.
TEST(LabelTargets, OverlaysNeverActOnMain) {
  if (!getenv("QUENZAR_PROBE_LABELS")) GTEST_SKIP() << "runs in a process of its own";
  const std::vector<std::string> windows{"main", "hud", "pill", "notification"};
  const auto holds = [](const std::string& command, const std::string& window) {
    return admit_module_call(rig_policy(), command, {window, window, std::nullopt}).admitted;
  };
  for (const auto& caller : windows) {
    std::vector<Call> list;
    std::vector<bool> refusal;
    for (const auto& [command, entries] : rig_policy().allowed) {
      if (!command.starts_with("plugin:window|") && !command.starts_with("plugin:webview|")) continue;
      for (const auto& target : windows) {
        if (target == caller) continue;
        list.push_back({command, {{"label", target}}});
        refusal.push_back(!holds(command, caller) || !holds(command, target) || (caller != "main" && target == "main"));
      }
    }
    const json answers = calls(caller, list);
    ASSERT_EQ(answers.size(), list.size()) << answers;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const json acl = refused(list[i].first);
      EXPECT_EQ(matches(acl, answers[i]), refusal[i])
          << caller << " " << list[i].first << " " << list[i].second << ": " << answers[i];
    }
  }
  EXPECT_TRUE(matches(ok(true), calls("main", {{"plugin:window|is_visible", json::object()}})[0]))
      << "no overlay hid main";
}

// Where the kernel refuses openat2 (older kernels, seccomp filters; here a filter this process set
// up before it started), the walk of O_NOFOLLOW opens must refuse a link as well, also one that
// leads nowhere yet: xdg-open would follow it.
TEST(OpenatFallback, ALinkIsRefusedByTheWalkToo) {
  if (!getenv("QUENZAR_PROBE_NO_OPENAT2")) GTEST_SKIP() << "runs without openat2";
  open_how how{};
  errno = 0;
  ASSERT_EQ(::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how), -1);
  ASSERT_EQ(errno, ENOSYS) << "the fallback is not forced";
  const fs::path downloads = fs::path(getenv("HOME")) / "Downloads";
  const std::string d = downloads.string();
  write_text(downloads / "walked.pdf", "%PDF");
  fs::create_symlink(fs::path(getenv("HOME")) / ".ssh/planted-later", downloads / "dangling");
  run_table({
      {"main", "opener|open_path", {{"path", d + "/dangling"}}, err("Not allowed to open path")},
      {"main", "fs|exists", {{"path", d + "/dangling"}}, err("Too many levels of symbolic links")},
      {"main", "opener|open_path", {{"path", d + "/walked.pdf"}}, ok(nullptr)},
      {"main", "fs|exists", {{"path", d + "/walked.pdf"}}, ok(true)},
      {"main", "fs|read_text_file", {{"path", d + "/walked.pdf"}}, ok("%PDF")},
  });
  EXPECT_EQ(xdg_open_calls(),
            (std::vector<std::vector<std::string>>{{fs::canonical(downloads / "walked.pdf").string()}}));
}

// Answers a page asks for and never fetches are kept within their room, per window and in all (the
// rig allows 80 MiB a window, 144 MiB in all): the call that would pass either is refused with the
// reason, while the other windows' calls, small and large, go on as long as there is room. In a
// process of its own, since the answers stay kept until it ends.
TEST(KeptAnswers, StayWithinTheirRoom) {
  if (!getenv("QUENZAR_PROBE_CAPS")) GTEST_SKIP() << "runs in a process of its own";
  const json png = png_bytes(2048, 2048);  // 16 MiB of pixels
  std::map<std::string, json> image;
  for (const char* window : {"hud", "pill"}) {
    image[window] = calls(window, {{"plugin:image|from_bytes", {{"bytes", png}}}})[0]["ok"];
    ASSERT_TRUE(image[window].is_number()) << window;
  }
  struct Step {
    const char* window;
    int times;
    const char* refusal;  // nullptr: kept
  } steps[] = {
      {"hud", 5, nullptr},  // 80 MiB: the window's room, to the byte
      {"hud", 1, "more than window \"hud\" may keep for its page to fetch: 80.0 MiB at most, 80.0 MiB kept now"},
      {"pill", 4, nullptr},  // 144 MiB in all
      {"pill", 1, "more than the pages may keep to fetch in all: 144.0 MiB at most, 144.0 MiB kept now"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.window);
    for (int i = 0; i < step.times; ++i) {
      // The call as a page makes it that never fetches the parts.
      const json answer =
          raw_call(step.window, "ipc://localhost/plugin%3Aimage%7Crgba", json{{"rid", image[step.window]}}.dump());
      const json text = json::parse(answer.value("text", ""), nullptr, false);
      if (!step.refusal) {
        EXPECT_EQ(answer["status"], 200) << answer;
        EXPECT_EQ(text.value("size", 0u), std::size_t{16} << 20) << answer;
        continue;
      }
      EXPECT_EQ(answer["status"], 400) << answer;
      EXPECT_EQ(text, "command plugin:image|rgba: the answer (16.0 MiB) is " + std::string(step.refusal)) << answer;
    }
  }
  const fs::path downloads = fs::path(getenv("HOME")) / "Downloads";
  const std::string small(AnswerParts::kPartBytes, 's');
  write_text(downloads / "small.bin", small);
  write_text(downloads / "larger.bin", small + "!");
  run_table({
      {"main", "app|version", {}, ok("1.2.0")},
      {"hud", "image|size", {{"rid", image["hud"]}}, ok({{"width", 2048}, {"height", 2048}})},
      {"main", "fs|read_file", {{"path", (downloads / "small.bin").string()}}, ok(uint8array_of(small))},
      {"main",
       "fs|read_file",
       {{"path", (downloads / "larger.bin").string()}},
       err("command plugin:fs|read_file: the answer (0.1 MiB) is more than the pages may keep to fetch in all")},
  });
}

// Every command the policy grants has a handler here, but global shortcuts, which come with their
// own module, and the two file-system keys that name scopes rather than commands.
TEST(Coverage, EveryGrantedCommandIsAnswered) {
  const auto names = modules::module_command_names();
  const std::set<std::string> answered(names.begin(), names.end());
  std::size_t granted = 0;
  for (const auto& [key, entries] : rig_policy().allowed) {
    if (key.starts_with("plugin:global-shortcut|") || key.starts_with("plugin:fs|scope-")) continue;
    ++granted;
    EXPECT_TRUE(answered.count(key)) << key << " is granted but not answered";
  }
  EXPECT_EQ(granted, 166u) << "169 granted commands, three of them global shortcuts";
}

// This process and its children get ENOSYS for openat2, as on a kernel before 5.6 or under a
// sandbox's filter, so that the framework's fallback is what opens files.
bool refuse_openat2() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

const json kUpdaterSettings{{"endpoints", {"https://updates.invalid/latest.json"}}, {"pubkey", "bm90IGEga2V5"}};

// The page ends the program with a status of its own.
int exit_probe() {
  start_calls("main", {{"plugin:process|exit", {{"code", 7}}}});
  std::this_thread::sleep_for(30s);  // the loop ends before this does
  return 1;
}

// Whether the restart probe runs as our own AppImage run, or with an APPIMAGE inherited from
// another AppImage that started us. Set before the rig starts.
bool g_own_appimage_run = false;

// What the page makes of the run: the package kind it is told, then a restart, which starts the
// program file again without arguments (the AppImage on our own run, else this program).
int restart_probe() {
  const json kind = calls("main", {{"plugin:app|bundle_type", json::object()}})[0];
  if (!matches(ok(g_own_appimage_run ? json("appimage") : json(nullptr)), kind)) {
    std::fprintf(stderr, "bundle_type answered %s\n", kind.dump().c_str());
    return 1;
  }
  start_calls("main", {{"plugin:process|restart", json::object()}});
  std::this_thread::sleep_for(30s);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Started again by the restart probe: say so with the number of arguments, and nothing else.
  if (const char* record = getenv("QUENZAR_PROBE_STARTED_AGAIN")) {
    write_text(record, "this program " + std::to_string(argc - 1) + "\n");
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  const fs::path restarted = fs::path(getenv("HOME")) / "restarted";
  if (mode == "--restart-probe") {
    // --restart-probe ours: the running executable lies inside APPDIR, as in a mounted AppImage.
    // --restart-probe inherited: APPIMAGE alone, as another AppImage that started us leaves it.
    g_own_appimage_run = argc > 2 && std::string_view(argv[2]) == "ours";
    const fs::path fake = fs::path(getenv("HOME")) / "Fake.AppImage";
    write_text(fake, "#!/bin/sh\necho \"the AppImage $#\" > \"" + restarted.string() + "\"\n");
    fs::permissions(fake, fs::perms::owner_all);
    setenv("APPIMAGE", fake.c_str(), 1);
    if (g_own_appimage_run)
      setenv("APPDIR", fs::read_symlink("/proc/self/exe").parent_path().c_str(), 1);
    else
      unsetenv("APPDIR");
    setenv("QUENZAR_PROBE_STARTED_AGAIN", restarted.c_str(), 1);
  }
  if (getenv("QUENZAR_PROBE_NO_OPENAT2") && !refuse_openat2()) {
    std::perror("seccomp");
    return 1;
  }
  RigOptions options;
  options.launch_args = {"quenzar://start?from=probe"};
  options.prepare = [](App& app) { modules::register_build_modules(app, {{"quenzar"}, kUpdaterSettings}); };
  options.setup = [](App& app) {
    if (auto r = modules::register_setup_modules(app, {{"quenzar"}, kUpdaterSettings}); !r)
      throw std::runtime_error(r.error().full());
    lend_program_parts(app);
  };
  // The read commands the configuration grants without a scope, given the path command's scope.
  if (getenv("QUENZAR_PROBE_FS_SCOPE"))
    options.adjust_policy = [](CommandPolicy& policy) {
      for (const char* c : {"plugin:fs|exists", "plugin:fs|mkdir", "plugin:fs|read_dir", "plugin:fs|read_text_file",
                            "plugin:fs|read_text_file_lines"})
        policy.allowed[c].front().scope_key = 2;
    };
  if (mode == "--exit-probe") {
    const int status = run_rig(1, argv, std::move(options), exit_probe);
    std::printf("exit status %d\n", status);
    return status == 7 ? 0 : 1;
  }
  if (mode == "--restart-probe") {
    const int status = run_rig(1, argv, std::move(options), restart_probe);
    const std::string expected = g_own_appimage_run ? "the AppImage 0\n" : "this program 0\n";
    const bool again = eventually([&] { return read_text(restarted) == expected; }, 10s);
    std::printf("exit status %d, started again: %s\n", status, again ? "yes" : read_text(restarted).c_str());
    return status == 0 && again ? 0 : 1;
  }
  return run_rig(argc, argv, std::move(options), [] { return RUN_ALL_TESTS(); });
}
