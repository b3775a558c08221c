// The daemon module: its first launch as a task at set-up, the sign-in callback, log-out and
// failed-start-count commands, and stopping the daemon at exit.
#include "apps/desktop/daemon/module.hpp"

#include "apps/desktop/core/data_dir.hpp"
#include "apps/desktop/core/ipc_token.hpp"
#include "apps/desktop/daemon/health_record.hpp"
#include "apps/desktop/daemon/ipc_protocol.hpp"
#include "apps/desktop/daemon/ipc_sender.hpp"
#include "apps/desktop/daemon/launch.hpp"
#include "apps/desktop/daemon/program_tasks.hpp"
#include "apps/desktop/daemon/listener_owner.hpp"
#include "platform/base/text.hpp"
#include "platform/update/repair.hpp"
#include "platform/webview/state.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/runtime.hpp"

#include <memory>

namespace quenzar::daemon {

namespace {

namespace net = boost::asio;
using core::CommandCall;
using core::CommandResult;

// Everything, even gathering the launch's context, happens on the runtime: start-up goes on.
net::awaitable<void> first_launch(fw::App* app) {
  // Shared because both the supervision and the launch task are given it.
  auto p = std::make_shared<ProgramDaemon>();
  // The same state serves the message commands, which read its port, and the exit hook, which
  // stops the daemon.
  DaemonState& state = program_daemon_state();
  p->launch.state = &state;
  p->launch.version = app->settings().version;
  p->launch.health = program_health_settings();
  p->launch.places = program_search_places(app->paths().resource_dir);
  p->launch.data_dir = core::data_dir();
  p->launch.verbose = core::verbose_logging();
  // Only the presence of the variable is tested, not its value.
  p->launch.external = base::env_text("QUENZAR_DAEMON_EXTERNAL").has_value();
  p->launch.program_env = process::current_env();
  p->health_path = daemon_health_path();
  p->blocking = app->runtime().blocking_executor();
  // This and the next callback hold the plain app pointer, so the App has to outlive the tasks
  // that call them.
  p->spawn = [app](net::awaitable<void> task) { app->runtime().spawn(std::move(task)); };
  p->repair_needed = [app](std::uint32_t n) { app->emit("daemon-repair-needed", n); };
  // A statement of its own, not an argument of the call below: there p might be moved from before
  // program_supervision received it.
  auto s = program_supervision(p);
  co_await launch_task(std::move(p), std::move(s));
}

SenderSettings program_sender_settings() {
  SenderSettings s;
  s.token_path = core::ipc_token_path();
  // Loaded for each message, so a command uses the port of the latest healthy check, even when the
  // daemon has changed ports since the last message.
  s.port = program_daemon_state().proven_port.load();
  s.check_peer = [](int fd) { return check_listener_owner(fd); };
  return s;
}

net::awaitable<CommandResult> forward_deep_link_row(CommandCall c) {
  QUENZAR_CO_ARG(std::string, url, c, "url");
  // The settings are built when the command runs. A success tells the page that the message was
  // sent; the daemon's answer is not read.
  co_return core::to_command_result(
      co_await send_to_daemon(oauth_callback_message(std::move(url)), program_sender_settings()));
}

net::awaitable<CommandResult> logout_row(CommandCall c) {
  co_return core::to_command_result(co_await send_to_daemon(logout_message(), program_sender_settings()));
}

// Repair: a fresh copy of the offered release replaces the installation, then the failed-start
// count is cleared. The download blocks for its whole length, so it runs on the blocking pool.
net::awaitable<CommandResult> repair_row(CommandCall c) {
  // Without an updater module there is nothing to repair with, and the command fails before any
  // work starts.
  auto updater = c.app->state().try_get<update::UpdaterModule>();
  if (!updater) co_return core::CommandError{core::CommandErrorKind::Ipc, "the updater is not available"};
  const std::string version = c.app->settings().version;
  // Captures copies of the updater handle and the version, because the closure runs on a thread of
  // the blocking pool. The inner callback writes the zero count.
  auto repair = [updater, version] {
    return update::repair_installation(*updater, version, [] { write_daemon_health(0); });
  };
  auto failed = co_await fw::run_blocking(c.app->runtime(), repair);
  // The result holds the error, so an empty one is the success and is answered with JSON null.
  if (!failed) co_return nullptr;
  // An Io failure keeps its kind; every other repair failure is reported as Ipc.
  co_return core::CommandError{
      failed->kind == update::RepairErrorKind::Io ? core::CommandErrorKind::Io : core::CommandErrorKind::Ipc,
      failed->message};
}

}  // namespace

// Ties the parts together: the event that first_launch emits, the commands, and the set-up and
// exit hooks. The commands that send or repair are coroutines, while the repair status is answered
// at once from the record on disk.
core::Module module() {
  core::Module m;
  m.name = "daemon";
  m.events = {"daemon-repair-needed"};
  m.commands = {
      {"forward_deep_link_to_daemon",
       core::TaskBody([](CommandCall c) { return forward_deep_link_row(std::move(c)); })},
      {"request_daemon_logout", core::TaskBody([](CommandCall c) { return logout_row(std::move(c)); })},
      {"repair_installation", core::TaskBody([](CommandCall c) { return repair_row(std::move(c)); })},
      {"get_daemon_repair_status",
       core::AtOnceBody([](const CommandCall&) -> CommandResult { return nlohmann::json(load_failed_start_count()); })},
  };
  // Only queues the launch and returns Ok, so a daemon that cannot be started does not fail the
  // set-up.
  m.setup = [](fw::App& app) -> Status {
    app.runtime().spawn(first_launch(&app));
    return Ok{};
  };
  // Needs no App: the state to stop is the one first_launch put into its launch context.
  m.exit = [](fw::App*) { stop_daemon(program_daemon_state()); };
  return m;
}

}  // namespace quenzar::daemon
