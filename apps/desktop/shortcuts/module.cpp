// The shortcuts module: the portal session made at build, the X11 service and its commands at
// set-up, both ended at exit; and the rows of the portal-bind, backend and GNOME keybinding commands.
#include "apps/desktop/shortcuts/module.hpp"

#include "apps/desktop/shortcuts/await_callback.hpp"
#include "apps/desktop/shortcuts/backend.hpp"
#include "apps/desktop/shortcuts/global_shortcut_commands.hpp"
#include "apps/desktop/shortcuts/keybinding_commands.hpp"
#include "apps/desktop/shortcuts/portal_shortcuts.hpp"
#include "apps/desktop/shortcuts/shortcut_arg.hpp"
#include "platform/shortcuts/key_grabs.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/runtime.hpp"
#include "platform/webview/state.hpp"

#include <memory>

namespace quenzar::shortcuts {

namespace {

namespace net = boost::asio;
using core::CommandCall;
using core::CommandResult;
using core::to_command_result;

// Binds the page's shortcuts through the portal session and answers null once the portal has
// accepted them, or an unsupported-platform error with the portal's text.
net::awaitable<CommandResult> portal_bind_row(CommandCall c) {
  QUENZAR_CO_ARG(std::vector<PortalShortcut>, shortcuts, c, "shortcuts");
  fw::App* app = c.app;
  auto portal = app->state().try_get<PortalShortcuts>();
  // The activation callback keeps a plain app pointer and outlives this command, which is why the
  // exit step must stop the portal before the application goes away.
  BindRequest request{app->settings().identifier,
                      std::move(shortcuts),
                      [app](const std::string& id) { app->emit("global-shortcut:activated", id); },
                      {}};
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto start = [portal, request = std::move(request)](std::function<void(Status)> done) mutable {
    // The request is moved out here, so start can be called only once; that move is also why the
    // lambda is mutable.
    portal->bind(std::move(request), std::move(done));
  };
  // Suspends the coroutine until bind calls done with its Status, so no thread is blocked
  // meanwhile.
  Status bound = co_await await_callback<Status>(std::move(start));
  if (!bound) co_return core::unsupported_platform_error(bound.error().message());
  co_return nullptr;
}

// The backend check runs on the blocking pool, which keeps the thread that resumes this coroutine
// free.
net::awaitable<CommandResult> backend_row(CommandCall c) {
  co_return co_await fw::run_blocking(c.app->runtime(), [] { return CommandResult(global_shortcuts_backend()); });
}

net::awaitable<CommandResult> enabled_row(CommandCall c) {
  co_return co_await fw::run_blocking(c.app->runtime(), [] { return to_command_result(gnome_shortcuts_enabled()); });
}

// The closure owns the shortcuts by move, so the job on the pool does not depend on this frame's
// local variable.
net::awaitable<CommandResult> sync_row(CommandCall c) {
  QUENZAR_CO_ARG(std::vector<PortalShortcut>, shortcuts, c, "shortcuts");
  auto sync = [shortcuts = std::move(shortcuts)] { return to_command_result(gnome_shortcuts_sync(shortcuts)); };
  co_return co_await fw::run_blocking(c.app->runtime(), std::move(sync));
}

net::awaitable<CommandResult> remove_row(CommandCall c) {
  co_return co_await fw::run_blocking(c.app->runtime(), [] { return to_command_result(gnome_shortcuts_remove()); });
}

// Each lambda is a plain function that passes the call by value to a named coroutine. The
// coroutine frame then owns its argument and refers to no lambda object that may be gone when it
// resumes.
std::vector<core::CommandRow> rows() {
  return {
      {"portal_bind_global_shortcuts", core::TaskBody([](CommandCall c) { return portal_bind_row(std::move(c)); })},
      {"global_shortcuts_backend", core::TaskBody([](CommandCall c) { return backend_row(std::move(c)); })},
      {"gnome_shortcuts_enabled", core::TaskBody([](CommandCall c) { return enabled_row(std::move(c)); })},
      {"gnome_shortcuts_sync", core::TaskBody([](CommandCall c) { return sync_row(std::move(c)); })},
      {"gnome_shortcuts_remove", core::TaskBody([](CommandCall c) { return remove_row(std::move(c)); })},
  };
}

}  // namespace

// Describes the module without starting anything: the work happens when the framework calls build,
// setup and exit. Objects pass between these steps through the state registry, not through
// captures.
core::Module module() {
  core::Module m;
  m.name = "shortcuts";
  // The first event is emitted by the portal binding, the second by the X11 grabs that the
  // register command makes.
  m.events = {"global-shortcut:activated", kShortcutEvent};
  m.module_commands = {kIsRegisteredCommand, kRegisterCommand, kUnregisterCommand};
  m.commands = rows();
  m.build = [](fw::App& app) { app.state().manage(std::make_shared<PortalShortcuts>()); };
  m.setup = [](fw::App& app) -> Status {
    // The global-shortcut module with its default settings; the display opens on first use.
    if (!app.state().manage(std::make_shared<keygrab::X11KeyGrabs>(app.runtime().executor())))
      return Error("the global-shortcut module is already registered");
    // Must follow the manage call above, since the commands look the service up in the state
    // registry and fail without it.
    return register_global_shortcut_commands(app);
  };
  m.exit = [](fw::App* app) {
    // Exit may come with no application, and then there is nothing to end. The lookups below
    // likewise tolerate a set-up that never registered its service.
    if (!app) return;
    if (auto grabs = app->state().try_get<keygrab::X11KeyGrabs>()) grabs->close();
    // Joined here, so no portal activation reaches the application after this step.
    if (auto portal = app->state().try_get<PortalShortcuts>()) portal->stop();
  };
  return m;
}

}  // namespace quenzar::shortcuts
