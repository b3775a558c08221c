// The integration module: autostart registered at set-up, and the rows of the small desktop
// commands, several of them fixed answers on this platform.
#include "apps/desktop/integration/module.hpp"

#include "apps/desktop/integration/autostart.hpp"
#include "apps/desktop/integration/shell_commands.hpp"
#include "apps/desktop/integration/window_state_module.hpp"
#include "platform/base/text.hpp"
#include "platform/webview/modules/program_hooks.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/state.hpp"

#include <memory>

namespace quenzar::integration {

namespace {

using core::CommandCall;
using core::CommandResult;
using core::to_command_result;

Status register_autostart(fw::App& app) {
  auto settings = std::make_shared<AutostartSettings>(
      AutostartSettings{app.settings().identifier, app.settings().product_name, autostart_program(), {}});
  if (!app.state().manage(settings)) return Error("the autostart module is already registered");
  // The framework's autostart commands reach the same entry.
  app.state().manage(std::make_shared<fw::modules::AutostartEntry>(fw::modules::AutostartEntry{
      [settings] { return autostart_enable(*settings); }, [settings] { return autostart_disable(*settings); },
      [settings] { return autostart_is_enabled(*settings); }}));
  return Ok{};
}

std::vector<core::CommandRow> rows() {
  return {
      {"read_ipc_token",
       [](const CommandCall&) -> CommandResult { return to_command_result(read_ipc_token(ipc_token_path())); }},
      {"get_bundle_writable_status", [](const CommandCall&) -> CommandResult { return true; }},
      {"set_content_protection",
       [](const CommandCall& c) -> CommandResult {
         auto window = core::calling_window(c);
         if (!window) return window.error();
         return nullptr;
       }},
      {"global_shortcut_launch_command",
       [](const CommandCall&) -> CommandResult { return to_command_result(global_shortcut_launch_command()); }},
      {"request_accessibility_permission", [](const CommandCall&) -> CommandResult { return true; }},
      {"open_accessibility_settings",
       [](const CommandCall&) -> CommandResult { return to_command_result(open_accessibility_settings()); }},
      {"open_notification_settings",
       [](const CommandCall&) -> CommandResult {
         return to_command_result(open_notification_settings(base::env_text("XDG_CURRENT_DESKTOP").value_or("")));
       }},
      {"set_menubar_menu_labels",
       [](const CommandCall& c) -> CommandResult {
         QUENZAR_ARG(std::string, open_assistant, c, "openAssistant");
         QUENZAR_ARG(std::string, settings, c, "settings");
         QUENZAR_ARG(std::string, check_for_updates, c, "checkForUpdates");
         QUENZAR_ARG(std::string, quit, c, "quit");
         // This desktop has no application menu bar to relabel.
         (void)open_assistant, (void)settings, (void)check_for_updates, (void)quit;
         return nullptr;
       }},
      {"capture_screen_text",
       [](const CommandCall&) -> CommandResult { return std::string(kCaptureScreenTextAnswer); }},
  };
}

}  // namespace

core::Module module() {
  core::Module m;
  m.name = "integration";
  // A second launch hands over a shortcut or a link (second_instance.cpp).
  m.events = {"global-shortcut:activated", "deep-link-received"};
  m.commands = rows();
  m.setup = [](fw::App& app) -> Status {
    // Window state of the main window only, then the autostart entry's settings.
    if (auto r = register_window_state(app); !r) return r.error().context("window state");
    return register_autostart(app);
  };
  m.exit = [](fw::App* app) {
    if (app) save_window_state(*app);
  };
  return m;
}

}  // namespace quenzar::integration
