#include "setup.hpp"

#include "autostart.hpp"
#include "log_setup.hpp"
#include "text.hpp"
#include "webview_log.hpp"
#include "window_state_module.hpp"

#include "quenzar/fw/state.hpp"
#include "quenzar/log.hpp"

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace quenzar::shell {

namespace {

constexpr const char* kTarget = "quenzar_hud_lib";

// What the autostart entry starts: the AppImage when running from one, else this executable.
std::string autostart_program() {
  if (auto appimage = env_text("APPIMAGE"); appimage && !appimage->empty()) return *appimage;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("quenzar-hud") : exe.string();
}

void register_autostart(fw::App& app) {
  auto settings = std::make_shared<AutostartSettings>(
      AutostartSettings{app.settings().identifier, app.settings().product_name, autostart_program(), {}});
  if (!app.state().manage(settings)) throw std::runtime_error("the autostart module is already registered");
}

}  // namespace

void setup_app(fw::App& app) {
  // 1. The log: hud.log in the application log directory.
  if (auto err = setup_log(app.paths().app_log_dir)) throw std::runtime_error("log: " + *err);

  // 2-3. Crash watchdog: check_previous_session(), write_heartbeat(false), start_heartbeat_thread() go here.

  // 4. Log lines from the web interface.
  app.listen("hud:log", on_webview_log);

  // 5. The remaining modules, in order; the first failure ends the set-up.
  //    5.1 global shortcuts and 5.2 notifications: registered here by the desktop integration.
  //    5.3 self-update (endpoints and key from the configuration): registered here with the updater.
  //    5.4 window state, main window only
  if (auto err = register_window_state(app)) throw std::runtime_error("window state: " + *err);
  //    5.5 autostart, no extra launch arguments
  register_autostart(app);

  // 6. The overlay windows need nothing further here.
  for (const char* label : {"hud", "pill", "notification"}) (void)app.window(label);

  // 7. Desktop integration: install_desktop_entry() goes here.
  // 8. Desktop integration: apply_layer_shell(app) goes here.
  // 9. Meeting detection: start_screen_share_watch() goes here.
  // 10. Daemon supervision: start_daemon(app) goes here.
  // 11. Desktop integration: register_appimage_deep_link(app) goes here.
  // 12. Audio: prune_meeting_artifacts(app.paths().app_log_dir) goes here.
  log::debug(kTarget, "setup complete");
}

}  // namespace quenzar::shell
