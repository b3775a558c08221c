// A relay session's phases and the one function that moves it between them. Every completion, timer
// and wake-up arrives in transition(), which looks at the phase alone to decide what the input means;
// move_to() is the only writer of the phase. Beside them here: starting reads and writes on the
// connection. The handshake (relay_connect.cpp), the read buffer (relay_reader), the frame being
// written (relay_writer) and the timers (relay_timers.hpp) are parts of their own.
//
//   preparing  -> connecting  the request is built; a rejected URL or token ends the session at once
//   connecting -> open        the upgrade is accepted: open event, the ping interval starts
//   connecting -> ended       the handshake failed, or close was asked and the relay did not answer in time
//   open       -> sending     a frame (audio, ping, pong) is not taken at once
//   sending    -> open        it is taken; a failed audio or ping write ends the session (close 1006)
//   sending    -> ended       close was asked and the frame was not taken in time: close 1006, as a
//                             failed send (the audio is lost)
//   open       -> closing     a Close, or every sender gone, and the Close frame is not taken at once
//   closing    -> ended       the Close frame is taken, or not in time: close 1000 either way
//   open       -> ended       a server Close, a read error, a failed write, the Close frame taken at once
//
// Errors: every way of ending emits its events, the last one a close event; an exception ends the
// session as an internal error instead of escaping into the runtime. Threads: the session's strand.
//
// The framing is our own rather than Beast's websocket stream, which answers a server's Close frame
// by itself, answers pings by itself, has no limit per frame and turns a reserved close code into a
// read error; the session must do none of that.
#include "stt_relay/relay_session.hpp"

#include <array>
#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

#include "stt_relay/relay_session_state.hpp"

namespace quenzar::relay {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

void pump(const SessionPtr& self);

// Arms the channel's wake-up and answers what is queued already.
Queued wait_for_commands(const SessionPtr& self) {
  std::weak_ptr<Session> weak = self;
  return arm_waker(self->commands, [weak] {
    if (auto s = weak.lock()) asio::post(s->strand, [s] { transition(s, CommandsWaiting{}); });
  });
}

// Connecting, sending and closing wait for the peer, which may never answer (or read) again. Once the
// owner asks to close, such a phase gets a bound.
void watch_close(const SessionPtr& self) {
  Session& s = *self;
  if (s.close_wait.armed() || wait_for_commands(self) != Queued::Close) return;
  s.close_wait.arm(s.phase == Phase::Connecting ? connect_wait() : kCloseGrace,
                   [self](const error_code& ec, unsigned round) {
                     if (!ec) transition(self, CloseWaitOver{round});
                   });
}

auto on_tick(const SessionPtr& self) {
  return [self](const error_code& ec) {
    if (!ec) transition(self, Tick{});
  };
}

// The only writer of the phase, with what entering each phase brings.
void move_to(const SessionPtr& self, Phase next) {
  Session& s = *self;
  const Phase left = std::exchange(s.phase, next);
  switch (next) {
    case Phase::Preparing:
      break;
    case Phase::Connecting:
    case Phase::Sending:
    case Phase::Closing:
      watch_close(self);
      break;
    case Phase::Open:
      s.close_wait.stop();
      if (left == Phase::Connecting) {
        // Sending writes synchronously first; that must never wait. (With TLS every write is asynchronous.)
        error_code ignored;
        if (!s.transport.secure()) s.transport.tcp().non_blocking(true, ignored);
        emit_relay_event(s.sink, OpenEvent{});
        s.ticker.start(on_tick(self));
      }
      break;
    case Phase::Ended:
      s.close_wait.stop();
      s.ticker.stop();
      s.transport.close();
      disconnect_receiver(s.commands);
      s.sink = nullptr;  // last, after the final event was queued
      break;
  }
}

void end(const SessionPtr& self, const RelayEvent& last) {
  emit_relay_event(self->sink, last);
  move_to(self, Phase::Ended);
}

void fail(const SessionPtr& self, std::string message, bool fatal) {
  emit_relay_failure(self->sink, std::move(message), fatal);
  move_to(self, Phase::Ended);
}

void settle(const SessionPtr& self, HandshakeOutcome outcome) {
  if (auto* failed = std::get_if<HandshakeFailed>(&outcome))
    return fail(self, std::move(failed->message), failed->fatal);
  if (auto* upgraded = std::get_if<Upgraded>(&outcome)) {
    self->reader.preload(upgraded->early);
    move_to(self, Phase::Open);
    pump(self);
  }
}

void prepare(const SessionPtr& self, Start& start) {
  auto built = build_relay_request(start.args.url, start.args.token, start.args.session_id);
  if (auto* rejected = std::get_if<RequestRejected>(&built)) return fail(self, std::move(rejected->message), true);
  self->request = std::move(std::get<RelayRequest>(built));
  move_to(self, Phase::Connecting);
  settle(self, start_handshake(self, *start.blocking));
}

// ---- reading ---------------------------------------------------------------------------------------

void start_read(const SessionPtr& self) {
  auto space = self->reader.space();
  self->read_in_flight = true;
  self->transport.async_read_some(asio::buffer(space.data(), space.size()),
                                  [self](const error_code& ec, std::size_t n) {
                                    transition(self, BytesRead{ec, n});
                                  });
}

// The item the bytes make waits in the session until it is its turn.
void take_read(Session& s, const BytesRead& read) {
  s.read_in_flight = false;
  if (read.ec) {
    const bool cut = read.ec == asio::error::eof || read.ec == asio::ssl::error::stream_truncated;
    s.server_item = ReadFailure{cut ? "connection closed without a closing handshake" : read.ec.message()};
    return;
  }
  s.reader.commit(read.bytes);
  s.server_item = s.reader.next();
}

// ---- sending ---------------------------------------------------------------------------------------

// A frame was taken, or its write failed: what follows depends on the frame.
void sent(const SessionPtr& self, const error_code& ec) {
  Session& s = *self;
  recycle_buffer(s.commands, s.writer.release());
  switch (s.writer.opcode()) {
    case Opcode::Close:
      return end(self, CloseEvent{1000, false});  // whether or not it went out
    case Opcode::Pong:
      break;  // a failure is not looked at
    default:
      if (ec) return end(self, CloseEvent{1006, false});
  }
  if (s.phase == Phase::Sending) {
    move_to(self, Phase::Open);
    pump(self);
  }
}

void send(const SessionPtr& self, Opcode opcode, std::vector<std::uint8_t> payload) {
  Session& s = *self;
  s.writer.frame(opcode, std::move(payload), s.transport.secure());
  if (!s.transport.secure()) {
    // Most frames fit in the socket buffer at once: writing them here, without a round trip through the
    // runtime's scheduler, roughly halves the CPU spent per frame.
    const auto pieces = s.writer.pieces();
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(pieces[0].data(), pieces[0].size()),
                                                    asio::buffer(pieces[1].data(), pieces[1].size())};
    error_code ec;
    std::size_t written = s.transport.tcp().write_some(buffers, ec);
    const bool blocked = ec == asio::error::would_block || ec == asio::error::try_again;
    if (!blocked && (ec || written == s.writer.size())) return sent(self, ec);
    recycle_buffer(s.commands, s.writer.keep_rest(blocked ? 0 : written));
  }
  // The rest (with TLS, all of it) goes out asynchronously, as one piece.
  move_to(self, opcode == Opcode::Close ? Phase::Closing : Phase::Sending);
  const auto rest = s.writer.pieces()[1];
  s.transport.async_write(asio::buffer(rest.data(), rest.size()),
                          [self](const error_code& ec, std::size_t) { transition(self, Written{ec}); });
}

// ---- the open phase --------------------------------------------------------------------------------

void handle_tick(const SessionPtr& self) {
  self->tick_due = false;
  self->ticker.take(on_tick(self));
  send(self, Opcode::Ping, {});
}

void handle_command(const SessionPtr& self) {
  auto received = try_receive(self->commands);
  if (std::holds_alternative<ChannelEmpty>(received)) return;
  if (auto* command = std::get_if<RelayCommand>(&received)) {
    if (auto* audio = std::get_if<AudioCommand>(command)) return send(self, Opcode::Binary, std::move(audio->bytes));
  }
  // Close, or every sender gone: a Close frame without a code, and no waiting for the answer.
  send(self, Opcode::Close, {});
}

void handle_server_item(const SessionPtr& self) {
  ServerItem item = std::move(*self->server_item);
  self->server_item.reset();
  if (auto* text = std::get_if<TextMessage>(&item)) {
    std::string event = relay_event_text_from_message(text->text);
    // The message is not needed any more: gone before the event is handed on, a large one is not held
    // twice over while JavaScript makes its string.
    std::string().swap(text->text);
    if (self->sink) self->sink(std::move(event));
  } else if (auto* ping = std::get_if<PingFrame>(&item)) {
    send(self, Opcode::Pong, std::move(ping->payload));
  } else if (auto* close = std::get_if<CloseFrame>(&item)) {
    end(self, CloseEvent{close->code, close->code == 1008});
  } else {
    fail(self, std::move(std::get<ReadFailure>(item).description), false);
  }
}

// Handles ready sources one at a time, each completely (a send included) before looking again, for as
// long as the session stays open.
void pump(const SessionPtr& self) {
  Session& s = *self;
  while (s.phase == Phase::Open) {
    if (!s.server_item && !s.read_in_flight) {
      s.server_item = s.reader.next();
      if (!s.server_item) start_read(self);
    }
    bool command_ready = queued(s.commands) != Queued::Nothing;
    if (!s.tick_due && !command_ready && !s.server_item) {
      // Going idle: only now ask to be woken, so a burst of sendAudio calls costs one wake-up.
      command_ready = wait_for_commands(self) != Queued::Nothing;
      if (!command_ready) return;
    }
    const bool ready[3] = {s.tick_due, command_ready, s.server_item.has_value()};
    // Fairness: start the cyclic order tick, command, server message at a random place.
    const int first = static_cast<int>(s.rng() % 3);
    for (int k = 0; k < 3; ++k) {
      const int source = (first + k) % 3;
      if (!ready[source]) continue;
      if (source == 0)
        handle_tick(self);
      else if (source == 1)
        handle_command(self);
      else
        handle_server_item(self);
      break;
    }
  }
}

}  // namespace

void transition(const SessionPtr& self, Input input) {
  Session& s = *self;
  try {
    switch (s.phase) {
      case Phase::Preparing:
        if (auto* start = std::get_if<Start>(&input)) prepare(self, *start);
        return;
      case Phase::Connecting:
        if (auto* resolved = std::get_if<Resolved>(&input)) return settle(self, host_resolved(self, *resolved));
        if (auto* io = std::get_if<HandshakeIo>(&input)) return settle(self, continue_handshake(self, *io));
        if (std::holds_alternative<CommandsWaiting>(input)) return watch_close(self);
        if (auto* over = std::get_if<CloseWaitOver>(&input); over && s.close_wait.current(over->round)) {
          // Never opened: what was queued is lost, and the events say so.
          return fail(self,
                      "STT relay connect failed: no answer within " + describe_wait(s.close_wait.length()) +
                          " after close was asked; the queued audio is discarded",
                      false);
        }
        return;
      case Phase::Open:
        if (auto* read = std::get_if<BytesRead>(&input))
          take_read(s, *read);
        else if (std::holds_alternative<Tick>(input))
          s.tick_due = true;
        else if (!std::holds_alternative<CommandsWaiting>(input))
          return;
        return pump(self);
      case Phase::Sending:
      case Phase::Closing:
        // What is read or falls due meanwhile waits until the frame is taken.
        if (auto* written = std::get_if<Written>(&input)) return sent(self, written->ec);
        if (auto* read = std::get_if<BytesRead>(&input)) return take_read(s, *read);
        if (std::holds_alternative<Tick>(input)) {
          s.tick_due = true;
          return;
        }
        if (std::holds_alternative<CommandsWaiting>(input)) return watch_close(self);
        if (auto* over = std::get_if<CloseWaitOver>(&input); over && s.close_wait.current(over->round)) {
          // The frame is given up, and with it what was queued behind it: a failed send, unless only
          // the Close frame itself was left, whose fate is never looked at.
          return end(self, CloseEvent{s.phase == Phase::Closing ? 1000 : 1006, false});
        }
        return;
      case Phase::Ended:
        return;  // late completions of what ending cancelled
    }
  } catch (const std::exception& e) {
    if (s.phase != Phase::Ended) fail(self, std::string("internal error: ") + e.what(), false);
  }
}

void run_relay_session(asio::io_context& runtime, asio::thread_pool& blocking, RelaySessionArgs args,
                       CommandReceiver commands, EventSink sink) {
  auto self = std::make_shared<Session>(runtime);
  self->commands = std::move(commands);
  self->sink = std::move(sink);
  asio::post(self->strand,
             [self, start = Start{std::move(args), &blocking}]() mutable { transition(self, std::move(start)); });
}

}  // namespace quenzar::relay
