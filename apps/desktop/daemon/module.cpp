#include "apps/desktop/daemon/module.hpp"

#include "apps/desktop/core/data_dir.hpp"
#include "apps/desktop/core/ipc_token.hpp"
#include "apps/desktop/daemon/health_record.hpp"
#include "apps/desktop/daemon/ipc_protocol.hpp"
#include "apps/desktop/daemon/ipc_sender.hpp"
#include "apps/desktop/daemon/launch.hpp"
#include "apps/desktop/daemon/listener_owner.hpp"
#include "apps/desktop/daemon/supervision.hpp"
#include "platform/base/text.hpp"
#include "platform/update/repair.hpp"
#include "platform/webview/state.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>

namespace quenzar::daemon {

namespace {

namespace net = boost::asio;
using core::CommandCall;
using core::CommandResult;

// What the program's daemon tasks share; made at set-up and kept until the process ends.
struct Program {
  fw::App* app = nullptr;
  LaunchContext launch;
  std::shared_ptr<Supervision> supervision;
};

net::awaitable<void> sleep_for(Millis d) {
  net::steady_timer timer(co_await net::this_coro::executor, d);
  co_await timer.async_wait(net::use_awaitable);
}

net::awaitable<DaemonHealthResult> health_on_pool(Program* p) {
  co_return co_await fw::run_blocking(
      p->app->runtime(), [p] { return check_and_remember(*p->launch.state, p->launch.version, p->launch.health); });
}

net::awaitable<bool> probe_on_pool(Program* p, std::uint16_t port) {
  co_return co_await fw::run_blocking(p->app->runtime(), [port] { return probe_daemon_port(port); });
}

net::awaitable<ChildQuery> query_on_pool(Program* p, bool release) {
  co_return co_await fw::run_blocking(p->app->runtime(),
                                      [p, release] { return query_child(*p->launch.state, release); });
}

net::awaitable<void> on_pool(Program* p, std::function<void()> f) {
  co_await fw::run_blocking(p->app->runtime(), std::move(f));
}

net::awaitable<void> launch_task(Program* p) {
  auto next = co_await fw::run_blocking(p->app->runtime(), [p] { return start_daemon(p->launch); });
  if (next == LaunchNext::Monitor) co_await monitor_daemon(p->supervision);
  if (next == LaunchNext::WaitForStart) co_await start_daemon_and_wait(p->supervision);
}

Program* make_program(fw::App& app) {
  auto* p = new Program();  // tasks refer to it until the process ends
  p->app = &app;
  DaemonState& state = program_daemon_state();
  p->launch.state = &state;
  p->launch.version = app.settings().version;
  p->launch.health = program_health_settings();
  p->launch.places = program_search_places(app.paths().resource_dir);
  p->launch.data_dir = core::data_dir();
  p->launch.verbose = core::verbose_logging();
  p->launch.external = base::env_text("QUENZAR_DAEMON_EXTERNAL").has_value();
  p->launch.program_env = process::current_env();

  auto s = std::make_shared<Supervision>();
  s->state = &state;
  s->health_path = daemon_health_path();
  s->ports = p->launch.health.ports;
  s->now = [] { return Clock::now(); };
  s->sleep = [](Millis d) { return sleep_for(d); };
  s->check_health = [p] { return health_on_pool(p); };
  s->probe = [p](std::uint16_t port) { return probe_on_pool(p, port); };
  s->query_child = [p](bool release) { return query_on_pool(p, release); };
  s->blocking = [p](std::function<void()> f) { return on_pool(p, std::move(f)); };
  s->restart = [p] { p->app->runtime().spawn(launch_task(p)); };
  s->repair_needed = [a = &app](std::uint32_t n) { a->emit("daemon-repair-needed", n); };
  p->supervision = std::move(s);
  return p;
}

net::awaitable<void> first_launch(fw::App* app) { co_await launch_task(make_program(*app)); }

SenderSettings program_sender_settings() {
  SenderSettings s;
  s.token_path = core::ipc_token_path();
  s.port = program_daemon_state().proven_port.load();
  s.check_peer = [](int fd) { return check_listener_owner(fd); };
  return s;
}

net::awaitable<CommandResult> forward_deep_link_row(CommandCall c) {
  QUENZAR_CO_ARG(std::string, url, c, "url");
  co_return core::to_command_result(
      co_await send_to_daemon(oauth_callback_message(std::move(url)), program_sender_settings()));
}

net::awaitable<CommandResult> logout_row(CommandCall c) {
  co_return core::to_command_result(co_await send_to_daemon(logout_message(), program_sender_settings()));
}

// Repair: a fresh copy of the offered release replaces the installation, then the failed-start
// count is cleared. The download blocks for its whole length, so it runs on the blocking pool.
net::awaitable<CommandResult> repair_row(CommandCall c) {
  auto updater = c.app->state().try_get<update::UpdaterModule>();
  if (!updater) co_return core::CommandError{core::CommandErrorKind::Ipc, "the updater is not available"};
  const std::string version = c.app->settings().version;
  auto repair = [updater, version] {
    return update::repair_installation(*updater, version, [] { write_daemon_health(0); });
  };
  auto failed = co_await fw::run_blocking(c.app->runtime(), repair);
  if (!failed) co_return nullptr;
  co_return core::CommandError{
      failed->kind == update::RepairErrorKind::Io ? core::CommandErrorKind::Io : core::CommandErrorKind::Ipc,
      failed->message};
}

}  // namespace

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
  m.setup = [](fw::App& app) -> Status {
    // Everything, even gathering the launch's context, happens on the runtime: start-up goes on.
    app.runtime().spawn(first_launch(&app));
    return Ok{};
  };
  m.exit = [](fw::App*) { stop_daemon(program_daemon_state()); };
  return m;
}

}  // namespace quenzar::daemon
