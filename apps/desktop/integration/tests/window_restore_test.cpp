// The main window's stored state under a real X server (run under xvfb-session): a restored size
// reaches the window only when the X server answers, so a program that stores its state before
// that (it ends right after start-up, or its main loop is busy) must store the restored state, not
// the size the window had before. Once the window has taken a size, what it shows is stored again.
#include "apps/desktop/integration/window_state.hpp"
#include "apps/desktop/integration/window_state_module.hpp"
#include "platform/webview/app.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

using namespace quenzar;
using namespace quenzar::integration;

namespace {

fw::AppSettings settings() {
  fw::WindowDefinition main;  // as the program's main window
  main.label = "main";
  main.url = "index.html";
  main.width = 1280;
  main.height = 832;
  main.min_width = 960;
  main.min_height = 640;
  main.centered = true;
  fw::AppSettings s;
  s.identifier = "com.quenzar.window-restore-test";
  s.product_name = "Window restore test";
  s.windows = {main};
  return s;
}

// Runs the main loop until `done` holds or `limit` passes; false on time-out.
bool loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(5000);
  }
  return true;
}

WindowState stored(const std::filesystem::path& file) { return load_window_states(file)["main"]; }

// Runs the app's main loop as the program does; its exit status.
int run(fw::App& app) {
  char name[] = "window_restore_test";
  char* argv[] = {name, nullptr};
  return app.run(1, argv);
}

// Leaves `content` as the state file an earlier run wrote; gives the file's path.
std::filesystem::path write_stored_state(fw::App& app, const char* content) {
  const std::filesystem::path file = std::filesystem::path(app.paths().app_data_dir) / kWindowStateFile;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << content;
  return file;
}

bool window_size_is(GtkWindow* w, int width, int height) {
  int gw = 0, gh = 0;
  gtk_window_get_size(w, &gw, &gh);
  return gw == width && gh == height;
}

}  // namespace

TEST(WindowRestore, StoredStateIsTheRestoredOneUntilTheWindowTakesASizeOfItsOwn) {
  fw::App app(settings());
  const std::filesystem::path file = write_stored_state(app, R"({"main":{"width":1000,"height":700,"x":30,"y":40}})");

  app.on_setup([&](fw::App& a) {
    ASSERT_TRUE(register_window_state(a).ok());
    GtkWindow* w = a.window("main");
    ASSERT_NE(w, nullptr);

    // Stored before any answer of the X server has been read: the restored state.
    save_window_state(a);
    WindowState s = stored(file);
    EXPECT_EQ(s.width, 1000);
    EXPECT_EQ(s.height, 700);
    EXPECT_EQ(s.x, 30);
    EXPECT_EQ(s.y, 40);

    // The window takes the restored size.
    EXPECT_TRUE(loop_until([&] { return window_size_is(w, 1000, 700); }));
    save_window_state(a);
    s = stored(file);
    EXPECT_EQ(s.width, 1000);
    EXPECT_EQ(s.height, 700);

    // A later change of size (here the program's, as a user's drag would be) is stored.
    gtk_window_resize(w, 1100, 750);
    EXPECT_TRUE(loop_until([&] { return window_size_is(w, 1100, 750); }));
    save_window_state(a);
    s = stored(file);
    EXPECT_EQ(s.width, 1100);
    EXPECT_EQ(s.height, 750);
    a.exit(0);
  });
  EXPECT_EQ(run(app), 0);
}

// The state file is outside input (any program of the user, or a crash at the wrong moment, can
// leave anything in it): a size outside the window's limits and a position off every monitor are
// not restored as they stand.
TEST(WindowRestore, StoredGeometryIsHeldToTheWindowsLimitsAndTheMonitors) {
  fw::App app(settings());
  const std::filesystem::path file =
      write_stored_state(app, R"({"main":{"width":1,"height":1,"x":-30000,"y":-30000}})");

  app.on_setup([&](fw::App& a) {
    ASSERT_TRUE(register_window_state(a).ok());
    GtkWindow* w = a.window("main");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(loop_until([&] { return window_size_is(w, 960, 640); })) << "held to the minimum size";
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    EXPECT_GT(x, -960);
    EXPECT_GT(y, -640);
    EXPECT_LT(x, 1280);
    EXPECT_LT(y, 1024);
    // What is stored again is what the window took.
    save_window_state(a);
    const WindowState s = stored(file);
    EXPECT_EQ(s.width, 960);
    EXPECT_EQ(s.height, 640);
    a.exit(0);
  });
  EXPECT_EQ(run(app), 0);
}
