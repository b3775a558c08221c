// The list of the program's modules in set-up order, two small modules of the shell's own, and the
// command table built once from their rows.
#include "apps/desktop/shell/modules.hpp"

#include "apps/desktop/audio/module.hpp"
#include "apps/desktop/crash/module.hpp"
#include "apps/desktop/detection/module.hpp"
#include "apps/desktop/daemon/module.hpp"
#include "apps/desktop/integration/module.hpp"
#include "apps/desktop/overlays/module.hpp"
#include "apps/desktop/shortcuts/module.hpp"
#include "apps/desktop/shell/framework_modules.hpp"
#include "apps/desktop/shell/webview_log.hpp"
#include "platform/webview/app.hpp"

#include <stdexcept>

namespace quenzar::shell {

namespace {

// The page's log lines ("hud:log").
core::Module webview_log_module() {
  core::Module m;
  m.name = "webview_log";
  m.setup = [](fw::App& app) -> Status {
    app.listen("hud:log", on_webview_log);
    return Ok{};
  };
  return m;
}

// The overlay windows exist from the start; nothing further is done with them here yet.
core::Module overlay_windows_module() {
  core::Module m;
  m.name = "overlay_windows";
  m.setup = [](fw::App& app) -> Status {
    for (const char* label : {"hud", "pill", "notification"}) (void)app.window(label);
    return Ok{};
  };
  return m;
}

std::vector<core::Module> make_modules() {
  // In set-up order; the log comes first and is the shell's own (setup.cpp). Exit steps run in
  // reverse order.
  return {
      crash_reports::module(),  // first: error reports and the crash reporter; previous run, heartbeat
      webview_log_module(),
      shortcuts::module(),       // global shortcuts
      framework_setup_module(),  // notifications, self-update, window-state and autostart commands
      integration::module(),     // window state, autostart, desktop commands
      overlay_windows_module(),
      integration::desktop_entry_module(),  // desktop entry and URL scheme
      overlays::module(),                   // layer shell, overlay commands
      detection::module(),                  // screen-share watch; the meeting detector's commands
      daemon::module(),                     // daemon start (a task), its commands; stops it at exit
      integration::appimage_deep_link_module(),
      audio::module(),
  };
}

}  // namespace

const std::vector<core::Module>& program_modules() {
  static const auto* modules = new std::vector<core::Module>(make_modules());
  return *modules;
}

const CommandTable& program_command_table() {
  static const CommandTable* table = [] {
    auto assembled = CommandTable::assemble(program_modules());
    if (!assembled) throw std::runtime_error(assembled.error());
    return new CommandTable(std::move(assembled).value());
  }();
  return *table;
}

}  // namespace quenzar::shell
