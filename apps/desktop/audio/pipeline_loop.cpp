#include "apps/desktop/audio/loop_context.hpp"

#include "apps/desktop/audio/chunk_step.hpp"
#include "apps/desktop/audio/task_failure.hpp"

#include "platform/log/log.hpp"

#include <boost/asio/co_spawn.hpp>

namespace quenzar::audio {

namespace net = boost::asio;
using json = nlohmann::json;

std::string hello_message(const CaptureConfig& config) {
  json hello = json::object();
  hello["format"] = {{"channel_map", json::array({"mic", "loopback"})},
                     {"channels", 2},
                     {"encoding", "linear16"},
                     {"interleaved", true},
                     {"sample_rate", 16000}};
  hello["language"] = config.language ? json(*config.language) : json(nullptr);
  hello["model"] = config.model ? json(*config.model) : json(nullptr);
  hello["session_id"] = config.session_id;
  hello["speaker_count"] = config.speaker_count ? json(*config.speaker_count) : json(nullptr);
  hello["type"] = "hello";
  return hello.dump();
}

namespace {

template <class R>
net::awaitable<std::optional<R>> ask_unless_stopped(const AudioServices& s, Receiver<Unit>& stop,
                                                    net::any_io_executor strand, std::function<R()> ask) {
  if (!ask) co_return std::nullopt;
  if (!s.blocking) co_return ask();
  auto [tx, rx] = make_bounded<R>(1);
  auto work = [ask = std::move(ask), tx = std::move(tx)]() mutable {
    try {
      tx.offer(ask());
    } catch (...) {
      // No answer: the channel closes and the caller goes on without one.
    }
  };
  net::post(s.blocking, std::move(work));
  co_await async_wait_any(strand, Clock::time_point::max(), rx, stop);
  if (auto r = rx.try_recv(); r.status == RecvStatus::Value) co_return std::move(r.value);
  co_return std::nullopt;
}

}  // namespace

net::awaitable<std::optional<RouteProbe>> probe_route(const AudioServices& s, Receiver<Unit>& stop,
                                                      net::any_io_executor strand) {
  co_return co_await ask_unless_stopped<RouteProbe>(s, stop, strand, s.probe_route);
}

net::awaitable<std::optional<bool>> pulse_reachable(const AudioServices& s, Receiver<Unit>& stop,
                                                    net::any_io_executor strand) {
  co_return co_await ask_unless_stopped<bool>(s, stop, strand, s.pulse_reachable);
}

namespace {

ChunkEnv chunk_env(const LoopContext& c) { return ChunkEnv{c.services.emit, c.services.verbose, {}}; }

// The relay session that is running; none while the reconnect policy waits or connects.
struct Online {
  websocket::Socket& sock;
  Clock::time_point next_ping;
  std::uint64_t pings = 0;
};

// The event wait. A turn tries the sources in this order and serves the first one that is ready,
// so when several are ready at once the earlier wins:
//   Stop        a stop value, or the stop channel closed: the session ends normally
//   Control     a control message: sent as one text frame (only while a session runs)
//   LogLine     a meeting-log line from the relay reader: written to the meeting log
//   MicEvent    a microphone event: lane supervision
//   RouteTimer  the output-route timer is due: the route is probed, lane supervision
//   LaneWatch   a lane has been quiet past its bound, or a silent lane is behind the clock
//   Ping        the ping timer is due: a ping (only while a session runs)
//   Loopback    a system-audio frame, or the end of that lane: lane supervision
//   MicFrame    a microphone frame: lane supervision
// A value source whose channel has closed is never ready; the stop and system-audio sources act
// on their channel closing. With nothing ready the loop sleeps until a channel changes or a timer
// comes due (wait_for_sources). This is the only place that states the order.
enum class LoopSource { Stop, Control, LogLine, MicEvent, RouteTimer, LaneWatch, Ping, Loopback, MicFrame };

bool mic_queued(LoopContext& c) { return c.mic_frames_rx.size() > 0; }
bool loopback_queued(LoopContext& c) { return c.state.loopback_rx && c.state.loopback_rx->ready(); }

std::optional<LoopSource> first_ready(LoopContext& c, const Online* online, Clock::time_point now) {
  auto& s = c.state;
  if (c.channels.stop_rx.ready()) return LoopSource::Stop;
  if (online && c.channels.control_rx.size() > 0) return LoopSource::Control;
  if (c.log_rx.size() > 0) return LoopSource::LogLine;
  if (c.mic_events_rx.size() > 0) return LoopSource::MicEvent;
  if (now >= s.route_deadline) return LoopSource::RouteTimer;
  if (lane_watch_due(s, c.lanes.limits, now, mic_queued(c), loopback_queued(c))) return LoopSource::LaneWatch;
  if (online && now >= online->next_ping) return LoopSource::Ping;
  if (s.loopback_rx && s.loopback_rx->ready()) return LoopSource::Loopback;
  if (c.mic_frames_rx.size() > 0) return LoopSource::MicFrame;
  return std::nullopt;
}

// One source as the sleep watches it: an absent one never wakes the loop, a value source only
// when something is queued.
template <class R>
struct Watched {
  R* rx = nullptr;
  bool values_only = true;
  bool ready() const { return rx && (values_only ? rx->size() > 0 : rx->ready()); }
  void watch(std::shared_ptr<Notifier> n) {
    if (rx) rx->watch(std::move(n));
  }
  void unwatch(const std::shared_ptr<Notifier>& n) {
    if (rx) rx->unwatch(n);
  }
};

// Sleeps until a source of first_ready may have something, `until` passes, or `extra` (the
// reconnect policy's own receiver, when given) has a value or has closed.
template <class Extra>
net::awaitable<void> wait_for_sources(LoopContext& c, const Online* online, Clock::time_point until, Extra* extra) {
  auto& s = c.state;
  Watched<Receiver<Unit>> stop{&c.channels.stop_rx, false};
  Watched<Receiver<nlohmann::json>> control{online ? &c.channels.control_rx : nullptr};
  Watched<Receiver<std::string>> log{&c.log_rx};
  Watched<Receiver<MicEvent>> mic_events{&c.mic_events_rx};
  Watched<Receiver<Samples>> loopback{s.loopback_rx ? &*s.loopback_rx : nullptr, false};
  Watched<Receiver<Samples>> mic_frames{&c.mic_frames_rx};
  Watched<Extra> wanted{extra, false};
  until = std::min({until, s.route_deadline, lane_watch_deadline(s, c.lanes.limits)});
  if (online) until = std::min(until, online->next_ping);
  co_await async_wait_any(c.strand, until, stop, control, log, mic_events, loopback, mic_frames, wanted);
}

// Serves one ready source other than Stop. An error is a failed send: it ends the session.
net::awaitable<Status> serve(LoopContext& c, Online* online, LoopSource source) {
  auto& s = c.state;
  switch (source) {
    case LoopSource::Stop:
      break;
    case LoopSource::Control:
      if (auto r = c.channels.control_rx.try_recv(); r.status == RecvStatus::Value) {
        std::string text;
        try {
          text = r.value->dump();
        } catch (...) {
          text.clear();
        }
        co_return co_await websocket::send_text(online->sock, std::move(text),
                                                websocket::NoProgress{c.services.limits.send});
      }
      break;
    case LoopSource::LogLine:
      if (auto r = c.log_rx.try_recv(); r.status == RecvStatus::Value) log_line(s.meeting_log, *r.value);
      break;
    case LoopSource::MicEvent:
      if (auto r = c.mic_events_rx.try_recv(); r.status == RecvStatus::Value) on_mic_event(s, c.lanes, *r.value);
      break;
    case LoopSource::RouteTimer: {
      // A probe the stop cut short is not acted on: the next turn ends the session.
      const std::optional<RouteProbe> probe = co_await probe_route(c.services, c.channels.stop_rx, c.strand);
      if (probe) on_route_probe(s, c.lanes, *probe);
      if (Clock::now() >= s.route_deadline) s.route_deadline = Clock::now() + c.services.limits.route_every;
      break;
    }
    case LoopSource::LaneWatch:
      on_lane_watch(s, c.lanes, mic_queued(c), loopback_queued(c));
      break;
    case LoopSource::Ping: {
      // A relay that stopped reading its stream answers no ping, while its side of the
      // connection may still take in minutes of audio: every ping but this one must have had
      // its pong, each had a whole interval for it.
      if (online->pings > websocket::pongs_received(online->sock)) {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(c.services.limits.ping_every).count();
        log_line(s.meeting_log, fmt::format("ws: no pong within {} s of the ping", waited));
        co_return Error(fmt::format("the relay answered no ping within {} s", waited));
      }
      ++online->pings;
      online->next_ping += c.services.limits.ping_every;
      co_return co_await websocket::send_ping(online->sock, websocket::NoProgress{c.services.limits.send});
    }
    case LoopSource::Loopback: {
      auto r = s.loopback_rx->try_recv();
      if (r.status == RecvStatus::Value) {
        on_loopback(s, c.lanes, r.value);
      } else if (r.status == RecvStatus::Closed) {
        // The ended lane is never waited on again; a restart installs a new receiver.
        Receiver<Samples> ended = std::move(*s.loopback_rx);
        s.loopback_rx.reset();
        on_loopback(s, c.lanes, std::nullopt);
      }
      break;
    }
    case LoopSource::MicFrame:
      if (auto r = c.mic_frames_rx.try_recv(); r.status == RecvStatus::Value)
        on_mic_frame(s, c.lanes, *r.value, mic_queued(c));
      break;
  }
  co_return Ok{};
}

net::awaitable<Status> send_chunks(LoopContext& c, SessionValues& sv, websocket::Socket& sock) {
  auto& s = c.state;
  while (chunk_due(s, c.lanes.limits, Clock::now())) {
    PreparedChunk pc = prepare_chunk(s, sv, chunk_env(c));
    auto st = co_await websocket::send_binary(sock, pc.wire, websocket::NoProgress{c.services.limits.send});
    if (!st) {
      log_line(s.meeting_log, "ws: send error — " + st.error().full());
      co_return st;
    }
    finish_chunk(s, pc);
  }
  trim_loopback_lane(s);
  co_return Ok{};
}

net::awaitable<void> reader_task(RelayConnection conn, ReaderContext ctx, Sender<Unit> done) {
  std::exception_ptr failure;
  try {
    for (;;) {
      Incoming in = co_await websocket::read(*conn);
      if (!handle_relay_incoming(in, ctx)) break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Without a reader nothing more reaches the interface: end the session as a read error would,
    // so the loop's next send fails and the reconnect policy decides.
    relay_reader_failed(ctx, exception_text(failure));
    websocket::abort(*conn);
  }
  done.reset();
}

// Runs beside a session's actions. Once a stop is pending, the action in progress (a send waiting
// on a congested or dead relay) gets `grace` to finish; then the connection is dropped, which ends
// the send at once. `acting` closes when the session leaves its actions to say bye.
net::awaitable<void> stop_watch(RelayConnection conn, Receiver<Unit>& stop, Receiver<Unit> acting, Sender<Unit> done,
                                net::any_io_executor strand, Millis grace) {
  const std::optional<std::size_t> first = co_await async_wait_any(strand, Clock::time_point::max(), acting, stop);
  if (first == 1u) {
    const auto deadline = Clock::now() + grace;
    const std::optional<std::size_t> over = co_await async_wait_any(strand, deadline, acting);
    if (!over) websocket::abort(*conn);
  }
  done.reset();
}

// One relay session: Ok when stopped, the error when a send failed.
net::awaitable<Status> run_session(LoopContext& c, RelayConnection conn) {
  auto& s = c.state;
  const auto& limits = c.services.limits;
  SessionValues sv;
  c.session_started_at = Clock::now();
  sv.session_started_at = c.session_started_at;

  Status result = Ok{};
  std::shared_ptr<ReasonCell> reason;
  std::optional<Receiver<Unit>> reader_done;
  auto [acting_tx, acting_rx] = make_bounded<Unit>(1);
  auto [watch_done_tx, watch_done_rx] = make_bounded<Unit>(1);
  net::co_spawn(
      c.strand,
      stop_watch(conn, c.channels.stop_rx, std::move(acting_rx), std::move(watch_done_tx), c.strand, limits.stop_grace),
      LogEscapedException{"stop watch"});
  if (auto st = co_await websocket::send_text(*conn, hello_message(c.config), websocket::NoProgress{limits.send});
      !st) {
    result = st.error();
  } else {
    reason = std::make_shared<ReasonCell>();
    auto [done_tx, done_rx] = make_bounded<Unit>(1);
    reader_done.emplace(std::move(done_rx));
    net::co_spawn(
        c.strand,
        reader_task(conn, ReaderContext{c.services.emit, c.log_tx, reason, c.services.verbose}, std::move(done_tx)),
        LogEscapedException{"relay reader"});
    sv.last_silence_report_at = Clock::now() - std::chrono::seconds(10);
    const std::optional<bool> reachable = co_await pulse_reachable(c.services, c.channels.stop_rx, c.strand);
    sv.pulse_ok = c.pulse_ok = reachable.value_or(false);
    Online online{*conn, Clock::now() + limits.ping_every};

    for (;;) {
      const auto source = first_ready(c, &online, Clock::now());
      if (!source) {
        co_await wait_for_sources<Receiver<Unit>>(c, &online, Clock::time_point::max(), nullptr);
        continue;
      }
      if (*source == LoopSource::Stop) break;
      if (auto st = co_await serve(c, &online, *source); !st) {
        result = st.error();
        break;
      }
      if (auto sent = co_await send_chunks(c, sv, *conn); !sent) {
        result = sent.error();
        break;
      }
    }
  }

  // The actions are over: the bye and the close have limits of their own. The watch has let go
  // of the stop channel once it has ended.
  acting_tx.reset();
  co_await async_wait_any(c.strand, Clock::time_point::max(), watch_done_rx);

  // A stop that arrived while a send failed still ends the capture normally.
  if (!result.ok() && c.channels.stop_rx.ready()) result = Ok{};
  if (result.ok()) c.channels.stop_rx.try_recv();

  co_await websocket::send_text(*conn, R"({"type":"bye"})", limits.bye);
  co_await websocket::close(*conn, limits.close);
  if (reader_done) {
    auto ended = co_await async_wait_any(c.strand, Clock::now() + limits.reader, *reader_done);
    if (!ended) {
      websocket::abort(*conn);
      co_await async_wait_any(c.strand, Clock::time_point::max(), *reader_done);
    }
  }
  if (reason) {
    std::lock_guard lock(reason->mutex);
    if (reason->reason) log_line(s.meeting_log, "server: " + *reason->reason);
  }
  co_return result;
}

}  // namespace

template <class T>
net::awaitable<DrainEnd> drain_until(LoopContext& c, Clock::time_point deadline, Receiver<T>* ready) {
  auto& s = c.state;
  SessionValues sv;  // offline chunks: the recording and the diagnostics go on, nothing is sent
  sv.pulse_ok = c.pulse_ok;
  for (;;) {
    const auto now = Clock::now();
    const auto source = first_ready(c, nullptr, now);
    if (source == LoopSource::Stop) co_return DrainEnd::Stopped;
    if (ready && ready->ready()) co_return DrainEnd::Ready;
    if (now >= deadline) co_return DrainEnd::Deadline;
    if (!source) {
      co_await wait_for_sources(c, nullptr, deadline, ready);
      continue;
    }
    (void)co_await serve(c, nullptr, *source);  // nothing is sent offline, so nothing fails
    while (chunk_due(s, c.lanes.limits, Clock::now())) prepare_chunk(s, sv, chunk_env(c));
    trim_loopback_lane(s);
  }
}

template net::awaitable<DrainEnd> drain_until<Unit>(LoopContext&, Clock::time_point, Receiver<Unit>*);
template net::awaitable<DrainEnd> drain_until<Result<RelayConnection>>(LoopContext&, Clock::time_point,
                                                                       Receiver<Result<RelayConnection>>*);

net::awaitable<Status> pipeline_loop(LoopContext& c, RelayConnection conn) {
  for (;;) {
    Status r = co_await run_session(c, std::move(conn));
    if (r.ok()) co_return Ok{};
    auto next = co_await on_session_error(c);
    if (!next) co_return next.error();
    if (!next.value()) co_return Ok{};
    conn = std::move(*next.value());
  }
}

}  // namespace quenzar::audio
