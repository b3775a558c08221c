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

ChunkEnv chunk_env(const LoopContext& c) { return ChunkEnv{c.services.emit, c.services.verbose}; }

// Sources 3 and 4 of a turn: meeting-log lines, microphone events.
bool serve_early(LoopContext& c) {
  auto& s = c.state;
  const auto& lanes = c.services.lanes;
  if (auto r = c.log_rx.try_recv(); r.status == RecvStatus::Value) {
    log_line(s.meeting_log, *r.value);
    return true;
  }
  if (auto r = c.mic_events_rx.try_recv(); r.status == RecvStatus::Value) {
    if (lanes.on_mic_event) lanes.on_mic_event(s, c.services, *r.value);
    return true;
  }
  return false;
}

// Source 5: the route timer. The probe waits on the sound server off the pipeline's thread.
net::awaitable<bool> serve_route_timer(LoopContext& c) {
  auto& s = c.state;
  if (Clock::now() < s.route_deadline) co_return false;
  if (c.services.lanes.on_route_timer) {
    const RouteProbe probe = co_await probe_route(c.services);
    c.services.lanes.on_route_timer(s, c.services, probe);
  }
  if (Clock::now() >= s.route_deadline) s.route_deadline = Clock::now() + std::chrono::seconds(5);
  co_return true;
}

// Sources 7 and 8: system-audio frames (or the end of that lane), microphone frames.
bool serve_late(LoopContext& c) {
  auto& s = c.state;
  const auto& lanes = c.services.lanes;
  if (s.loopback_rx) {
    auto r = s.loopback_rx->try_recv();
    if (r.status == RecvStatus::Value) {
      if (lanes.on_loopback) lanes.on_loopback(s, c.services, std::move(r.value));
      return true;
    }
    if (r.status == RecvStatus::Closed) {
      // The ended lane is never waited on again; a restart installs a new receiver.
      Receiver<Samples> ended = std::move(*s.loopback_rx);
      s.loopback_rx.reset();
      if (lanes.on_loopback) lanes.on_loopback(s, c.services, std::nullopt);
      return true;
    }
  }
  if (auto r = c.mic_frames_rx.try_recv(); r.status == RecvStatus::Value) {
    if (lanes.on_mic_frame) lanes.on_mic_frame(s, c.services, std::move(*r.value));
    return true;
  }
  return false;
}

// Sleeps until one of the sources may have something or the deadline passes.
template <class... Extra>
net::awaitable<void> sleep_on_sources(LoopContext& c, Clock::time_point deadline, bool with_control, Extra&... extra) {
  auto& stop = c.channels.stop_rx;
  auto& ctl = c.channels.control_rx;
  if (c.state.loopback_rx) {
    if (with_control)
      co_await async_wait_any(c.strand, deadline, stop, ctl, c.log_rx, c.mic_events_rx, *c.state.loopback_rx,
                              c.mic_frames_rx, extra...);
    else
      co_await async_wait_any(c.strand, deadline, stop, c.log_rx, c.mic_events_rx, *c.state.loopback_rx,
                              c.mic_frames_rx, extra...);
  } else {
    if (with_control)
      co_await async_wait_any(c.strand, deadline, stop, ctl, c.log_rx, c.mic_events_rx, c.mic_frames_rx, extra...);
    else
      co_await async_wait_any(c.strand, deadline, stop, c.log_rx, c.mic_events_rx, c.mic_frames_rx, extra...);
  }
}

net::awaitable<Status> send_chunks(LoopContext& c, SessionValues& sv, websocket::Socket& sock) {
  auto& s = c.state;
  while (s.mic_lane.size() >= kChunk) {
    PreparedChunk pc = prepare_chunk(s, sv, chunk_env(c));
    auto st = co_await websocket::send_binary(sock, pc.wire, c.services.limits.send);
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
  if (auto st = co_await websocket::send_text(*conn, hello_message(c.config), limits.send); !st) {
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
    sv.pulse_ok = c.pulse_ok = co_await pulse_reachable(c.services);
    auto next_ping = Clock::now() + limits.ping_every;

    for (;;) {
      if (c.channels.stop_rx.ready()) break;
      Status st = Ok{};
      bool acted = false;
      auto ctl = c.channels.control_rx.try_recv();
      if (ctl.status == RecvStatus::Value) {
        std::string text;
        try {
          text = ctl.value->dump();
        } catch (...) {
          text.clear();
        }
        st = co_await websocket::send_text(*conn, std::move(text), limits.send);
        acted = true;
      } else if (serve_early(c) || co_await serve_route_timer(c)) {
        acted = true;
      } else if (Clock::now() >= next_ping) {
        next_ping += limits.ping_every;
        st = co_await websocket::send_ping(*conn, limits.send);
        acted = true;
      } else if (serve_late(c)) {
        acted = true;
      }
      if (!st) {
        result = st.error();
        break;
      }
      if (acted) {
        if (auto sent = co_await send_chunks(c, sv, *conn); !sent) {
          result = sent.error();
          break;
        }
        continue;
      }
      const bool control_open = ctl.status != RecvStatus::Closed;
      co_await sleep_on_sources(c, std::min(s.route_deadline, next_ping), control_open);
    }
  }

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
    if (c.channels.stop_rx.ready()) co_return DrainEnd::Stopped;
    if (ready && ready->ready()) co_return DrainEnd::Ready;
    if (Clock::now() >= deadline) co_return DrainEnd::Deadline;
    if (serve_early(c) || co_await serve_route_timer(c) || serve_late(c)) {
      while (s.mic_lane.size() >= kChunk) prepare_chunk(s, sv, chunk_env(c));
      trim_loopback_lane(s);
      continue;
    }
    auto until = std::min(deadline, s.route_deadline);
    if (ready)
      co_await sleep_on_sources(c, until, false, *ready);
    else
      co_await sleep_on_sources(c, until, false);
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
