// The capture's event loop: serving the lanes and probes, cutting chunks and running relay sessions.
#include "apps/desktop/audio/loop_context.hpp"

#include "apps/desktop/audio/chunk_step.hpp"
#include "apps/desktop/audio/task_failure.hpp"

#include "platform/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <deque>
#include <optional>
#include <string>
#include <vector>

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

ChunkEnv chunk_env(const LoopContext& c) { return ChunkEnv{c.services.emit, c.services.verbose, {}, c.pulse_ok}; }

// A message written on a connection, until its bytes are known to have left this host: an audio
// frame's booking, taken back if they never do, or a control message's text, queued again then.
struct Written {
  std::uint64_t end = 0;  // where its bytes end in the connection's outgoing stream
  std::uint64_t bytes = 0;
  bool non_silent = false;
  std::optional<std::string> text{};
};

// The relay session that is running; none while the reconnect policy waits or connects. The loop
// and the session's sender share it on the strand: the loop queues, the sender writes.
struct Online {
  RelayConnection conn;
  Clock::time_point next_ping;
  bool ping_due = false;           // asked of the sender
  std::uint64_t pings_sent = 0;    // written by the sender
  bool closing = false;            // the loop has left: the sender writes what is queued and ends
  std::optional<Error> failure{};  // the write that ended the sender
  Receiver<Unit> sender_done{};    // closes when the sender has ended
  std::deque<Written> unconfirmed{};
};

enum class LoopSource { Stop, Relay, Control, LogLine, MicEvent, RouteTimer, LaneWatch, Ping, Loopback, MicFrame };

bool mic_queued(LoopContext& c) { return c.mic_frames_rx.size() > 0; }
bool loopback_queued(LoopContext& c) { return c.state.lanes.loopback_rx && c.state.lanes.loopback_rx->ready(); }

// A channel as the sleep watches it, whatever it carries; none for an absent one.
struct ChannelWatch {
  void* rx = nullptr;
  void (*watch)(void*, std::shared_ptr<Notifier>) = nullptr;
  void (*unwatch)(void*, const std::shared_ptr<Notifier>&) = nullptr;
};

template <class R>
ChannelWatch watch_of(R* rx) {
  if (!rx) return {};
  return {rx, [](void* p, std::shared_ptr<Notifier> n) { static_cast<R*>(p)->watch(std::move(n)); },
          [](void* p, const std::shared_ptr<Notifier>& n) { static_cast<R*>(p)->unwatch(n); }};
}

// One source of the event wait: whether it can be served now, and what wakes the sleeping loop
// for it: a change of its channel, or the time it comes due.
struct SourceRow {
  LoopSource source;
  bool (*ready)(LoopContext& c, const Online* online, Clock::time_point now);
  ChannelWatch (*channel)(LoopContext& c, Online* online) = nullptr;
  Clock::time_point (*due)(LoopContext& c, const Online* online) = nullptr;
};

// The event wait. A turn tries the sources in this order and serves the first one that is ready,
// so when several are ready at once the earlier wins:
//   Stop        a stop value, or the stop channel closed: the session ends normally
//   Relay       the session's sender has ended: a write failed, the session ends with its error
//   Control     a control message: queued for the relay in turn with the audio (only while a
//               session runs, and while the backlog takes more of them)
//   LogLine     a meeting-log line from the relay reader: written to the meeting log
//   MicEvent    a microphone event: lane supervision
//   RouteTimer  the output-route timer is due: the route is probed, lane supervision
//   LaneWatch   a lane has been quiet past its bound, or neither lane has a device delivering
//               and a chunk of silence is due by the clock
//   Ping        the ping timer is due: a ping, written before the next queued item (only while a
//               session runs)
//   Loopback    a system-audio frame, or the end of that lane: lane supervision
//   MicFrame    a microphone frame: lane supervision
// A value source whose channel has closed is never ready; the stop and system-audio sources act
// on their channel closing. With nothing ready the loop sleeps until a channel changes or a timer
// comes due (wait_for_sources). This is the only place that states the order. No action waits on
// the relay: the audio cut after each turn is queued (RelayBacklog) and written beside the loop.
constexpr SourceRow kSources[] = {
    {LoopSource::Stop, [](LoopContext& c, const Online*, Clock::time_point) { return c.channels.stop_rx.ready(); },
     [](LoopContext& c, Online*) { return watch_of(&c.channels.stop_rx); }},
    {LoopSource::Relay, [](LoopContext&, const Online* on, Clock::time_point) { return on && on->sender_done.ready(); },
     [](LoopContext&, Online* on) { return watch_of(on ? &on->sender_done : nullptr); }},
    {LoopSource::Control,
     [](LoopContext& c, const Online* on, Clock::time_point) {
       return on && c.channels.control_rx.size() > 0 && takes_text(c.backlog);
     },
     // With the backlog's texts at their bound the channel is not watched (it holds a message, so
     // it would wake the loop at once); the next frame or timer looks again.
     [](LoopContext& c, Online* on) {
       return watch_of(on && takes_text(c.backlog) ? &c.channels.control_rx : nullptr);
     }},
    {LoopSource::LogLine, [](LoopContext& c, const Online*, Clock::time_point) { return c.log_rx.size() > 0; },
     [](LoopContext& c, Online*) { return watch_of(&c.log_rx); }},
    {LoopSource::MicEvent, [](LoopContext& c, const Online*, Clock::time_point) { return c.mic_events_rx.size() > 0; },
     [](LoopContext& c, Online*) { return watch_of(&c.mic_events_rx); }},
    {LoopSource::RouteTimer,
     [](LoopContext& c, const Online*, Clock::time_point now) { return now >= c.state.lanes.route_deadline; }, nullptr,
     [](LoopContext& c, const Online*) { return c.state.lanes.route_deadline; }},
    {LoopSource::LaneWatch,
     [](LoopContext& c, const Online*, Clock::time_point now) {
       return lane_watch_due(c.state, c.lanes.limits, now, mic_queued(c), loopback_queued(c));
     },
     nullptr, [](LoopContext& c, const Online*) { return lane_watch_deadline(c.state, c.lanes.limits); }},
    {LoopSource::Ping, [](LoopContext&, const Online* on, Clock::time_point now) { return on && now >= on->next_ping; },
     nullptr, [](LoopContext&, const Online* on) { return on ? on->next_ping : Clock::time_point::max(); }},
    {LoopSource::Loopback, [](LoopContext& c, const Online*, Clock::time_point) { return loopback_queued(c); },
     [](LoopContext& c, Online*) {
       auto& rx = c.state.lanes.loopback_rx;
       return watch_of(rx ? &*rx : nullptr);
     }},
    {LoopSource::MicFrame, [](LoopContext& c, const Online*, Clock::time_point) { return mic_queued(c); },
     [](LoopContext& c, Online*) { return watch_of(&c.mic_frames_rx); }},
};

std::optional<LoopSource> first_ready(LoopContext& c, const Online* online, Clock::time_point now) {
  for (const SourceRow& row : kSources)
    if (row.ready(c, online, now)) return row.source;
  return std::nullopt;
}

// Every source of the table as one side the sleep watches: ready when a turn would serve one.
// The channels are taken once, so that each is unwatched exactly as it was watched.
class AllSources {
 public:
  AllSources(LoopContext& c, Online* online) : c_(c), online_(online) {
    std::size_t i = 0;
    for (const SourceRow& row : kSources) channels_[i++] = row.channel ? row.channel(c, online) : ChannelWatch{};
  }
  bool ready() const { return first_ready(c_, online_, Clock::now()).has_value(); }
  void watch(const std::shared_ptr<Notifier>& n) {
    for (auto& w : channels_)
      if (w.rx) w.watch(w.rx, n);
  }
  void unwatch(const std::shared_ptr<Notifier>& n) {
    for (auto& w : channels_)
      if (w.rx) w.unwatch(w.rx, n);
  }
  // The earliest time a timer source comes due.
  Clock::time_point next_due() const {
    Clock::time_point at = Clock::time_point::max();
    for (const SourceRow& row : kSources)
      if (row.due) at = std::min(at, row.due(c_, online_));
    return at;
  }

 private:
  LoopContext& c_;
  Online* online_;
  std::array<ChannelWatch, std::size(kSources)> channels_;
};

// The reconnect policy's own receiver, when given: wakes the sleep with a value or its closing.
template <class R>
struct Wanted {
  R* rx = nullptr;
  bool ready() const { return rx && rx->ready(); }
  void watch(std::shared_ptr<Notifier> n) {
    if (rx) rx->watch(std::move(n));
  }
  void unwatch(const std::shared_ptr<Notifier>& n) {
    if (rx) rx->unwatch(n);
  }
};

// Sleeps until a source of the table may have something, `until` passes, or `extra` (when given)
// has a value or has closed.
template <class Extra>
net::awaitable<void> wait_for_sources(LoopContext& c, Online* online, Clock::time_point until, Extra* extra) {
  AllSources sources(c, online);
  Wanted<Extra> wanted{extra};
  co_await async_wait_any(c.strand, std::min(until, sources.next_due()), sources, wanted);
}

// Serves one ready source other than Stop and Relay. An error (a relay that answers no ping) ends
// the session.
net::awaitable<Status> serve(LoopContext& c, Online* online, LoopSource source) {
  auto& s = c.state;
  switch (source) {
    case LoopSource::Stop:
    case LoopSource::Relay:
      break;
    case LoopSource::Control:
      if (auto r = c.channels.control_rx.try_recv(); r.status == RecvStatus::Value) {
        std::string text;
        try {
          text = r.value->dump();
        } catch (...) {
          text.clear();
        }
        push_text(c.backlog, std::move(text));
      }
      break;
    case LoopSource::LogLine:
      if (auto r = c.log_rx.try_recv(); r.status == RecvStatus::Value) log_line(s.outputs.meeting_log, *r.value);
      break;
    case LoopSource::MicEvent:
      if (auto r = c.mic_events_rx.try_recv(); r.status == RecvStatus::Value) on_mic_event(s, c.lanes, *r.value);
      break;
    case LoopSource::RouteTimer: {
      // A probe the stop cut short is not acted on: the next turn ends the session.
      const std::optional<RouteProbe> probe = co_await probe_route(c.services, c.channels.stop_rx, c.strand);
      if (probe) on_route_probe(s, c.lanes, *probe);
      if (Clock::now() >= s.lanes.route_deadline) s.lanes.route_deadline = Clock::now() + c.services.limits.route_every;
      break;
    }
    case LoopSource::LaneWatch:
      on_lane_watch(s, c.lanes, mic_queued(c), loopback_queued(c));
      break;
    case LoopSource::Ping: {
      // A relay that stopped reading its stream answers no ping, while its side of the
      // connection may still take in minutes of audio: every ping but this one must have had
      // its pong, each had a whole interval for it.
      // A ping the sender has not written yet (it waits on a slow relay) is not counted.
      if (online->pings_sent > websocket::pongs_received(*online->conn)) {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(c.services.limits.ping_every).count();
        log_line(s.outputs.meeting_log, fmt::format("ws: no pong within {} s of the ping", waited));
        co_return Error(fmt::format("the relay answered no ping within {} s", waited));
      }
      online->ping_due = true;
      c.backlog.changed->notify();
      online->next_ping += c.services.limits.ping_every;
      break;
    }
    case LoopSource::Loopback: {
      auto r = s.lanes.loopback_rx->try_recv();
      if (r.status == RecvStatus::Value) {
        on_loopback(s, c.lanes, r.value);
      } else if (r.status == RecvStatus::Closed) {
        // The ended lane is never waited on again; a restart installs a new receiver.
        Receiver<CapturedFrame> ended = std::move(*s.lanes.loopback_rx);
        s.lanes.loopback_rx.reset();
        on_loopback(s, c.lanes, std::nullopt);
      }
      break;
    }
    case LoopSource::MicFrame:
      if (auto r = c.mic_frames_rx.try_recv(); r.status == RecvStatus::Value) on_mic_frame(s, c.lanes, *r.value);
      break;
  }
  co_return Ok{};
}

// The end of a turn of the event wait. While frames wait for the relay, the loop lets the strand's
// other work run (the session's sender and reader, a connection attempt) before the next turn: a
// stream of ready sources would otherwise keep them waiting for as long as it lasts.
net::awaitable<void> end_turn(LoopContext& c) {
  if (!c.backlog.items.empty()) co_await net::post(c.strand, net::use_awaitable);
}

// Cuts what the lanes hold into chunks (the recording is written as they are cut) and queues their
// frames for the relay, online or not.
void cut_chunks(LoopContext& c, SessionValues& sv) {
  auto& s = c.state;
  settle_lanes(s, c.lanes, mic_queued(c), loopback_queued(c));
  while (chunk_due(s, c.lanes.limits, loopback_queued(c))) {
    if (push_frame(c.backlog, prepare_chunk(s, sv, chunk_env(c))) && c.backlog.dropped == 1) {
      const double kept = static_cast<double>(c.backlog.most_frames) * kChunk / 16000.0;
      log::warn(kAudioLogTarget, "[pipeline] the relay is {:.0f} s behind: the oldest unsent audio is dropped", kept);
      log_line(
          s.outputs.meeting_log,
          fmt::format("stream: backlog of {:.0f} s full — the oldest unsent audio is dropped from the stream", kept));
    }
  }
}

// Notes a message whose write has completed: its bytes end where the stream now stands. Those
// written before it whose bytes have left this host are no longer followed.
void note_written(Online& on, Written w) {
  const auto at = websocket::stream_position(*on.conn);
  if (!at) return;
  while (!on.unconfirmed.empty() && on.unconfirmed.front().end <= at->sent) on.unconfirmed.pop_front();
  w.end = at->handed;
  on.unconfirmed.push_back(std::move(w));
}

// What the relay has been sent in this session, once the sender has ended. Whatever had not left
// this host when this side reset the connection never reaches the relay: a frame is counted as
// cut off (the stream has moved on), a control message goes back to the front of the queue, in
// the order it was written, for the next session or the final account.
void account_cut_off(LoopContext& c, Online& on) {
  const auto at = websocket::stream_position(*on.conn);
  if (!at) return;
  std::vector<std::string> texts;
  for (Written& w : on.unconfirmed) {
    if (w.end <= at->sent) continue;
    if (w.text) {
      texts.push_back(std::move(*w.text));
      continue;
    }
    unbook_chunk(c.state, w.bytes, w.non_silent);
    ++c.backlog.cut_off;
  }
  on.unconfirmed.clear();
  if (texts.empty()) return;
  log_line(c.state.outputs.meeting_log,
           fmt::format("stream: {} control messages had not left this host when the connection was reset — "
                       "queued again",
                       texts.size()));
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) put_back(c.backlog, std::move(*it));
}

// Writes the session's messages in order: the hello, then what the loop queues (pings before the
// next item), until a write fails or the loop has left and the queue is empty. An item whose write
// did not complete goes back to the front of the queue for the next session.
net::awaitable<void> relay_sender(LoopContext& c, Online& on, Sender<Unit> done) {
  auto& b = c.backlog;
  const websocket::NoProgress limit{c.services.limits.send};
  if (auto st = co_await websocket::send_text(*on.conn, hello_message(c.config), limit); !st) on.failure = st.error();
  while (!on.failure) {
    if (on.ping_due) {
      on.ping_due = false;
      if (auto st = co_await websocket::send_ping(*on.conn, limit); !st) {
        on.failure = st.error();
      } else {
        ++on.pings_sent;
      }
      continue;
    }
    std::optional<RelayItem> item = take_front(b);
    if (!item) {
      if (on.closing) break;
      co_await b.changed->async_wait(c.strand, net::use_awaitable);
      continue;
    }
    if (auto* text = std::get_if<std::string>(&*item)) {
      if (auto st = co_await websocket::send_text(*on.conn, *text, limit); !st) {
        put_back(b, std::move(*item));
        on.failure = st.error();
      } else {
        note_written(on, Written{.text = std::move(*text)});
      }
      continue;
    }
    auto& frame = std::get<PreparedChunk>(*item);
    if (auto st = co_await websocket::send_binary(*on.conn, frame.wire, limit); !st) {
      log_line(c.state.outputs.meeting_log, "ws: send error — " + st.error().full());
      put_back(b, std::move(*item));
      on.failure = st.error();
      continue;
    }
    finish_chunk(c.state, frame);
    note_written(on, Written{.bytes = frame.wire.size(), .non_silent = frame.non_silent});
  }
  done.reset();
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

// One relay session: Ok when stopped, the error when a write failed or the relay answers no ping.
net::awaitable<Status> run_session(LoopContext& c, RelayConnection conn) {
  auto& s = c.state;
  const auto& limits = c.services.limits;
  SessionValues sv;
  c.session_started_at = Clock::now();

  auto [done_tx, done_rx] = make_bounded<Unit>(1);
  Online on{conn, Clock::now() + limits.ping_every};
  on.sender_done = std::move(done_rx);
  net::co_spawn(c.strand, relay_sender(c, on, std::move(done_tx)), LogEscapedException{"relay sender"});
  auto reason = std::make_shared<ReasonCell>();
  auto [reader_tx, reader_done] = make_bounded<Unit>(1);
  net::co_spawn(
      c.strand,
      reader_task(conn, ReaderContext{c.services.emit, c.log_tx, reason, c.services.verbose}, std::move(reader_tx)),
      LogEscapedException{"relay reader"});
  sv.last_silence_report_at = Clock::now() - std::chrono::seconds(10);
  const std::optional<bool> reachable = co_await pulse_reachable(c.services, c.channels.stop_rx, c.strand);
  c.pulse_ok = reachable.value_or(false);

  Status result = Ok{};
  for (;;) {
    const auto source = first_ready(c, &on, Clock::now());
    if (!source) {
      co_await wait_for_sources<Receiver<Unit>>(c, &on, Clock::time_point::max(), nullptr);
      continue;
    }
    if (*source == LoopSource::Stop) break;
    if (*source == LoopSource::Relay) {
      result = on.failure ? *on.failure : Error("the relay sender ended");
      break;
    }
    if (auto st = co_await serve(c, &on, *source); !st) {
      result = st.error();
      break;
    }
    cut_chunks(c, sv);
    co_await end_turn(c);
  }

  // The sender writes what is queued and ends. After a stop it gets `stop_grace` for that (a
  // write waiting on a congested or dead relay included); after an unanswered ping, no time. A
  // sender still writing then has its connection reset, which ends the write at once; what it
  // did not write stays queued for a later session or the final account.
  on.closing = true;
  c.backlog.changed->notify();
  const auto grace = result.ok() ? Clock::now() + limits.stop_grace : Clock::now();
  const std::optional<std::size_t> sender_ended = co_await async_wait_any(c.strand, grace, on.sender_done);
  if (!sender_ended) websocket::abort(*conn);
  co_await async_wait_any(c.strand, Clock::time_point::max(), on.sender_done);

  // A stop that arrived while a write failed still ends the capture normally.
  if (!result.ok() && c.channels.stop_rx.ready()) result = Ok{};
  if (result.ok()) c.channels.stop_rx.try_recv();

  co_await websocket::send_text(*conn, R"({"type":"bye"})", limits.bye);
  co_await websocket::close(*conn, limits.close);
  const std::optional<std::size_t> reader_ended =
      co_await async_wait_any(c.strand, Clock::now() + limits.reader, reader_done);
  if (!reader_ended) {
    websocket::abort(*conn);
    co_await async_wait_any(c.strand, Clock::time_point::max(), reader_done);
  }
  {
    std::lock_guard lock(reason->mutex);
    if (reason->reason) log_line(s.outputs.meeting_log, "server: " + *reason->reason);
  }
  account_cut_off(c, on);
  co_return result;
}

}  // namespace

template <class T>
net::awaitable<DrainEnd> drain_until(LoopContext& c, Clock::time_point deadline, Receiver<T>* ready) {
  SessionValues sv;  // offline chunks: the recording and the diagnostics go on, the frames wait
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
    (void)co_await serve(c, nullptr, *source);  // nothing that can fail is served offline
    cut_chunks(c, sv);
    co_await end_turn(c);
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
