// The reconnect policy after a failed relay session: back-off, attempts and the final error.
#include "apps/desktop/audio/loop_context.hpp"
#include "apps/desktop/audio/task_failure.hpp"

#include "platform/log/log.hpp"

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

namespace quenzar::audio {

namespace net = boost::asio;

namespace {

// Counts the failed session as the first attempt, so one call to on_session_error makes at most
// two connection attempts.
constexpr std::uint32_t kMaxAttempts = 3;

// Stops at the maximum, since a wrap to 0 would hand out fresh attempts.
void bump(std::uint32_t& v) { v = v == UINT32_MAX ? v : v + 1; }

// Connects and hands the result to `tx`. A plain function: its parameters live in the coroutine
// frame for as long as it runs.
net::awaitable<void> connect_relay(net::any_io_executor strand, RelayRequest req, Millis limit,
                                   Sender<Result<RelayConnection>> tx) {
  // If this throws, nothing is offered, and attempt reports that its try finished without a
  // result.
  auto r = co_await websocket::connect(strand, std::move(req.upgrade), limit);
  tx.offer(std::move(r));
}

// One attempt with the latest token; Nothing when stopped meanwhile.
net::awaitable<std::optional<Result<RelayConnection>>> attempt(LoopContext& c) {
  auto request = build_relay_request(c.config, c.channels.token_rx.borrow());
  // A request that cannot be built counts as a failed attempt, so it uses up the same allowance
  // and back-off as a failed connection.
  if (!request) co_return Result<RelayConnection>(request.error());
  auto [tx, rx] = make_bounded<Result<RelayConnection>>(1);
  net::co_spawn(c.strand, connect_relay(c.strand, std::move(request.value()), c.services.limits.connect, std::move(tx)),
                LogEscapedException{"relay connect"});
  // No deadline of its own: the connect limit passed above bounds the wait.
  auto end = co_await drain_until(c, Clock::time_point::max(), &rx);
  if (end == DrainEnd::Stopped) co_return std::nullopt;
  auto got = rx.try_recv();
  if (got.status != RecvStatus::Value) co_return Result<RelayConnection>(Error("connection attempt ended"));
  co_return std::move(*got.value);
}

}  // namespace

// Three outcomes: a connection to go on with, an empty optional when the capture was stopped, or
// an error once the attempts are used up.
net::awaitable<Result<std::optional<RelayConnection>>> on_session_error(LoopContext& c) {
  using R = Result<std::optional<RelayConnection>>;
  auto& s = c.state;
  // Whole seconds, rounded down: a session that failed after 59.9 s still adds to the count, one
  // of 60 s starts again at 1. A successful reconnect does not reset the count, so short sessions
  // failing in a row end the capture.
  if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - c.session_started_at).count() < 60) {
    bump(c.reconnect_count);
  } else {
    c.reconnect_count = 1;
  }
  log_line(s.outputs.meeting_log, fmt::format("reconnect: attempt {}/{}", c.reconnect_count, kMaxAttempts));
  if (c.reconnect_count > 2) {
    log_line(s.outputs.meeting_log, "reconnect: exhausted — giving up");
    co_return R(Error("max reconnect attempts exceeded"));
  }
  for (;;) {
    emit(c.services, ev::Warning{fmt::format("Reconnecting to audio service (attempt {}/{})…", c.reconnect_count + 1,
                                             kMaxAttempts)});
    // The count is 1 or 2 here, so the waits are 2 and then 4 back-off units.
    const auto wait = c.services.limits.backoff_unit * (1u << std::min<std::uint32_t>(c.reconnect_count, 5));
    if (co_await drain_until<Unit>(c, Clock::now() + wait, nullptr) == DrainEnd::Stopped)
      co_return R(std::optional<RelayConnection>());
    auto r = co_await attempt(c);
    if (!r) co_return R(std::optional<RelayConnection>());
    if (r->ok()) {
      emit(c.services, ev::Warning{"Reconnected to audio service."});
      co_return R(std::optional<RelayConnection>(std::move(r->value())));
    }
    bump(c.reconnect_count);
    if (c.reconnect_count > 2) {
      Error e(fmt::format("audio service unreachable after {} attempts: {}", kMaxAttempts, r->error().full()));
      log_line(s.outputs.meeting_log, "reconnect: gave up — " + e.full());
      co_return R(e);
    }
  }
}

}  // namespace quenzar::audio
