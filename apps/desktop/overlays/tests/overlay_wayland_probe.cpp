// Runs the overlay code against a real Wayland compositor and checks what it did:
//   sway <shot.png>   layer surfaces on two outputs, placed where expected (a grim screenshot)
//   sway-missing      one overlay window missing: none converted, the others titled
//   weston <logdir>   no layer shell: the info line, titles, then show/hide/place without a crash
// Prints one line per failed check; exits 0 when every check passed.
#include "apps/desktop/overlays/backend.hpp"
#include "apps/desktop/overlays/layer_shell.hpp"
#include "apps/desktop/overlays/placement.hpp"
#include "apps/desktop/overlays/tests/gtk_task.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <csignal>
#include <dlfcn.h>
#include <unistd.h>

using namespace quenzar;
using namespace quenzar::overlays;
using namespace std::chrono_literals;

namespace {

// Holds the number of failed checks, which the modes turn into the exit status. A failed check is
// printed and the run goes on, so one run can report several. main initialises GTK, then one of
// three modes builds a Rig with its windows, calls apply_layer_shell on them and looks at the
// state, titles, positions, log or screenshot. The order matters: a window has to become a layer
// surface before it is realized, so windows are shown after that call.
int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what.c_str());
    ++failures;
  }
}

struct Rig {
  fw::Runtime runtime{2};
  std::shared_ptr<OverlayState> state = std::make_shared<OverlayState>();
  // The colours and sizes are what the screenshot is searched for, so a change here needs a change
  // to the spots in run_sway.
  std::map<std::string, GtkWindow*, std::less<>> windows{{"hud", test::colored_window("#ff0000", 200, 100)},
                                                         {"pill", test::colored_window("#00ff00", 52, 92)},
                                                         {"notification", test::colored_window("#0000ff", 120, 60)}};

  // Reads the map at call time, so a window erased from it is reported as null; that is how the
  // mode with a missing window works.
  WindowLookup lookup() {
    return [this](std::string_view label) -> GtkWindow* {
      auto it = windows.find(label);
      return it == windows.end() ? nullptr : it->second;
    };
  }
  // A size that is left out is passed on as absent, not as 0, which would be refused.
  PlaceAnswer place(std::string label, std::optional<int> x, std::optional<int> y, std::optional<int> w = {},
                    std::optional<int> h = {}) {
    PlaceContext context{state, lookup(), fw::post_to_main_thread, runtime.blocking_executor()};
    return test::run_task(runtime, overlay_place(context, PlaceRequest{std::move(label), x, y, w, h}));
  }
  OverlayBackend backend() {
    return test::run_task(runtime, detect_overlay_backend(*state, runtime.blocking_executor()));
  }
};

std::string title_of(GtkWindow* w) {
  // GTK returns null for a window without a title, and a std::string cannot be built from null.
  const char* t = gtk_window_get_title(w);
  return t ? t : "";
}

// The colour at (x, y) of a PNG as "rrggbb".
std::string pixel(GdkPixbuf* shot, int x, int y) {
  // Rows can be padded, so a row is found by the rowstride and not by width times channels. A
  // pixel has 3 channels, or 4 with alpha; the first three are red, green and blue in both cases.
  const guchar* p =
      gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
  return fmt::format("{:02x}{:02x}{:02x}", p[0], p[1], p[2]);
}

void expect_position(const PlaceAnswer& got, int x, int y, const std::string& what) {
  // The message is built even when the check passes, so it has to test ok() and the optional in
  // the same order as the condition before it reads a value.
  check(got.ok() && got.value() && got.value()->x == x && got.value()->y == y,
        fmt::format("{} at ({}, {}): got {}", what, x, y,
                    !got.ok()     ? got.error()
                    : got.value() ? fmt::format("({}, {})", got.value()->x, got.value()->y)
                                  : "null"));
}

int run_sway(const char* shot_path) {
  Rig rig;
  apply_layer_shell(*rig.state, rig.lookup());
  check(rig.state->wayland(), "GDK talks Wayland");
  check(rig.state->layer_shell_api() != nullptr, "overlays became layer surfaces");
  check(rig.backend() == OverlayBackend::LayerShell, "backend is layerShell");
  // The title is set for windows that stay toplevels; finding it here would mean that a window
  // took the fallback.
  for (auto& [label, window] : rig.windows) check(title_of(window) != "quenzar-" + label, label + " keeps its title");

  // Outputs: 640x480 at (0,0) and 320x240 at (640,0).
  expect_position(rig.place("hud", 700, 30, 200, 100), 700, 30, "hud on the second output");
  // A layer surface takes its size request, not the default size: the page sends its size.
  expect_position(rig.place("pill", 5000, 10, 52, 92), 908, 10, "pill clamped to the second output's right edge");
  // The first output is 480 high, so a 60 high window fits down to y 480 - 60 = 420. For the pill
  // above, the right edge is 640 + 320 = 960, and 960 - 52 = 908.
  expect_position(rig.place("notification", 10, 470, 120, 60), 10, 420,
                  "notification clamped to the first output's bottom");
  check(rig.place("hud", std::nullopt, std::nullopt, 200, 100).value() == std::nullopt, "size only answers null");
  const auto too_wide = rig.place("hud", 700, 30, 16385, 100);
  check(!too_wide.ok() && too_wide.error() == "width out of range: 16385 (allowed 1 to 16384)",
        "a layer surface's size stays within 1 to 16384");
  for (auto& [label, window] : rig.windows) gtk_widget_show_all(GTK_WIDGET(window));
  // Showing needs the main loop and some time from the compositor; a shot taken at once could miss
  // the windows.
  test::pump(1500ms);

  // The quotes keep a path with spaces in one piece, but the path must not contain a single quote
  // itself.
  const std::string command = fmt::format("grim '{}'", shot_path);
  check(std::system(command.c_str()) == 0, "grim took a screenshot");
  GError* error = nullptr;
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(shot_path, &error);
  if (!shot) {
    check(false, fmt::format("screenshot readable: {}", error ? error->message : "?"));
    // The spots cannot be read without an image, so this failure ends the run early.
    return 1;
  }
  struct Spot {
    int x, y;
    const char* rgb;
    const char* what;
  };
  // Spots lie just inside the expected edges. The hud at (700, 30) with 200 by 100 covers x 700 to
  // 899 and y 30 to 129, so (899, 129) is its last pixel and (699, 31) lies just outside. The pill
  // ends at (959, 101) and the notification at (129, 479) by the same sum.
  for (const Spot& s :
       {Spot{701, 31, "ff0000", "hud's top-left corner"}, Spot{899, 129, "ff0000", "hud's bottom-right corner"},
        Spot{699, 31, "000000", "left of the hud"}, Spot{909, 11, "00ff00", "pill's corner"},
        Spot{959, 101, "00ff00", "pill's far corner"}, Spot{11, 421, "0000ff", "notification's corner"},
        Spot{129, 479, "0000ff", "notification's far corner"}, Spot{300, 200, "000000", "empty desktop"}}) {
    const std::string got = pixel(shot, s.x, s.y);
    check(got == s.rgb, fmt::format("{} ({}, {}) is {}: got {}", s.what, s.x, s.y, s.rgb, got));
  }
  g_object_unref(shot);
  return failures == 0 ? 0 : 1;
}

int run_sway_missing() {
  Rig rig;
  // Destroyed first, as erasing the entry drops just the pointer and would leave the window alive
  // in GTK.
  gtk_widget_destroy(GTK_WIDGET(rig.windows["pill"]));
  rig.windows.erase("pill");
  apply_layer_shell(*rig.state, rig.lookup());
  // One missing window holds back the other two as well, so overlays do not end up half layer
  // surfaces and half toplevels.
  check(rig.state->layer_shell_api() == nullptr, "no overlay converted");
  check(title_of(rig.windows["hud"]) == "quenzar-hud", "hud titled");
  check(title_of(rig.windows["notification"]) == "quenzar-notification", "notification titled");
  // The library has run and hooked GTK: it stays loaded, and showing a window must not crash.
  check(dlopen(kLayerShellLibrary, RTLD_NOW | RTLD_NOLOAD) != nullptr, "library still loaded");
  gtk_widget_show_all(GTK_WIDGET(rig.windows["hud"]));
  // The show is carried out while the loop turns, so a crash caused by it would end the process
  // here, before the result is returned.
  test::pump(300ms);
  return failures == 0 ? 0 : 1;
}

// A file that cannot be opened reads as empty text, so a missing log shows up as a failed check.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int run_weston(const char* log_dir) {
  // Has to come before apply_layer_shell, whose info line is read back from this directory. The
  // debug level is needed for the failed Place at the end.
  log::configure({log::Level::Debug, {}, log::FileOutput{log_dir}});
  Rig rig;
  apply_layer_shell(*rig.state, rig.lookup());
  check(rig.state->wayland(), "GDK talks Wayland");
  check(rig.state->layer_shell_api() == nullptr, "no layer shell");
  for (auto& [label, window] : rig.windows) check(title_of(window) == "quenzar-" + label, label + " titled");
  const std::string log_text = read_file(std::string(log_dir) + "/hud.log");
  check(log_text.find("overlay_shell: layer-shell unavailable (dlsym failed, but system did not report the error); "
                      "overlays stay toplevels") != std::string::npos,
        "info line names the reason: " + log_text);
  check(rig.backend() == OverlayBackend::Toplevel, "backend is toplevel without the extension");
  // Without the library file the line carries the loader's own message.
  OverlayState without_library;
  // A second state with a library name that does not exist, so the load itself fails; rig.state
  // and its result are left alone.
  apply_layer_shell(without_library, rig.lookup(), "libgtk-layer-shell-absent.so.0");
  check(
      read_file(std::string(log_dir) + "/hud.log")
              .find("overlay_shell: layer-shell unavailable (libgtk-layer-shell-absent.so.0: cannot open shared object "
                    "file: No such file or directory); overlays stay toplevels") != std::string::npos,
      "info line names the loader's message");

  // The library ran once and hooked every window: showing and hiding afterwards must not crash.
  GtkWidget* hud = GTK_WIDGET(rig.windows["hud"]);
  // Repeated so that the hooks see a window being hidden and shown again, not just its first
  // appearance.
  for (int i = 0; i < 3; ++i) {
    gtk_widget_show_all(hud);
    test::pump(200ms);
    gtk_widget_hide(hud);
    test::pump(100ms);
  }
  gtk_widget_show_all(hud);
  const auto placed = rig.place("hud", 100, 100, 240, 120);
  check(placed.ok() && !placed.value(), "without the extension the answer is null");
  test::pump(300ms);
  int w = 0, h = 0;
  gtk_window_get_size(rig.windows["hud"], &w, &h);
  // The hud started at 200 by 100, so 240 by 120 can come just from the placement, whose answer
  // was null all the same.
  check(w == 240 && h == 120, fmt::format("the window was resized anyway: {}x{}", w, h));
  const std::string after = read_file(std::string(log_dir) + "/hud.log");
  check(after.find("overlay_shell: GNOME extension Place failed: ") != std::string::npos,
        "failed Place logged at debug");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A probe that hangs says so before the test's own limit ends the whole session.
  std::signal(SIGALRM, [](int) {
    // The handler may interrupt code that is inside printf or malloc, so it uses write and _Exit,
    // which are allowed in a signal handler. The length leaves out the closing null byte.
    static const char text[] = "FAILED: the probe hung for 40 s\n";
    (void)!::write(STDOUT_FILENO, text, sizeof text - 1);
    // Differs from 1 for failed checks and 2 for wrong arguments, so a hang can be told apart by
    // the exit status.
    std::_Exit(3);
  });
  ::alarm(40);
  // GTK takes its own options out of argv, so the mode is read after this call.
  if (!gtk_init_check(&argc, &argv)) {
    std::printf("FAILED: no display\n");
    return 1;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  // Without the path the mode falls through to the usage text and status 2, so argv[2] is not read
  // when it is absent.
  if (mode == "sway" && argc > 2) return run_sway(argv[2]);
  if (mode == "sway-missing") return run_sway_missing();
  if (mode == "weston" && argc > 2) return run_weston(argv[2]);
  std::printf("usage: overlay_wayland_probe sway SHOT.png | sway-missing | weston LOGDIR\n");
  return 2;
}
