// The supervision the program gives its daemon (hooks on the runtime and its blocking pool) and
// the launch task that starts the watch.
#include "apps/desktop/daemon/program_tasks.hpp"

#include "platform/webview/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace quenzar::daemon {

namespace net = boost::asio;

namespace {

net::awaitable<void> sleep_for(Millis d) {
  net::steady_timer timer(co_await net::this_coro::executor, d);
  co_await timer.async_wait(net::use_awaitable);
}

}  // namespace

std::shared_ptr<const Supervision> program_supervision(std::shared_ptr<const ProgramDaemon> p) {
  auto s = std::make_shared<Supervision>();
  s->state = p->launch.state;
  s->health_path = p->health_path;
  s->ports = p->launch.health.ports;
  s->now = [] { return Clock::now(); };
  s->sleep = [](Millis d) { return sleep_for(d); };
  s->check_health = [p] {
    auto check = [p] { return check_and_remember(*p->launch.state, p->launch.version, p->launch.health); };
    return fw::run_blocking(p->blocking, std::move(check));
  };
  s->probe = [p](std::uint16_t port) {
    auto probe = [port] { return probe_daemon_port(port); };
    return fw::run_blocking(p->blocking, std::move(probe));
  };
  s->query_child = [p](bool release) {
    auto query = [p, release] { return query_child(*p->launch.state, release); };
    return fw::run_blocking(p->blocking, std::move(query));
  };
  s->blocking = [p](std::function<void()> f) { return fw::run_blocking(p->blocking, std::move(f)); };
  // Only a watch restarts, and it holds the hooks: a weak hold keeps them from holding themselves.
  s->restart = [p, weak = std::weak_ptr<const Supervision>(s)] {
    if (auto self = weak.lock()) p->spawn(launch_task(p, std::move(self)));
  };
  s->repair_needed = [p](std::uint32_t n) { p->repair_needed(n); };
  return s;
}

net::awaitable<void> launch_task(std::shared_ptr<const ProgramDaemon> p, std::shared_ptr<const Supervision> s) {
  auto start = [p] { return start_daemon(p->launch); };
  const LaunchNext next = co_await fw::run_blocking(p->blocking, std::move(start));
  switch (next) {
    case LaunchNext::Nothing:
      break;
    case LaunchNext::Monitor:
      co_await monitor_daemon(std::move(s));
      break;
    case LaunchNext::WaitForStart:
      co_await start_daemon_and_wait(std::move(s));
      break;
  }
}

}  // namespace quenzar::daemon
