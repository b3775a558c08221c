#pragma once
// What the parts of a relay session share: its phases, the inputs that move it on, its state, and the
// entry points of the handshake (relay_connect.cpp) for the session's transition function
// (relay_session.cpp). Errors: none here. Threads: everything below runs on the session's strand.
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "stt_relay/relay_channel.hpp"
#include "stt_relay/relay_event.hpp"
#include "stt_relay/relay_reader.hpp"
#include "stt_relay/relay_request.hpp"
#include "stt_relay/relay_session.hpp"
#include "stt_relay/relay_timers.hpp"
#include "stt_relay/relay_transport.hpp"
#include "stt_relay/relay_writer.hpp"

namespace quenzar::relay {

enum class Phase {
  Preparing,   // building the request from the URL and the token
  Connecting,  // the handshake; commands wait in the channel
  Open,        // reading, pinging, taking commands; no send waits
  Sending,     // a frame (audio, ping, pong) waits for the connection to take it; nothing else is taken
  Closing,     // the final Close frame waits for the connection to take it
  Ended,       // the close event was emitted; late completions are dropped
};

// Everything that can move a session on arrives as one of these, on the strand, in transition().
struct Start {  // from run_relay_session
  RelaySessionArgs args;
  boost::asio::thread_pool* blocking;
};
struct Resolved {  // the host look-up, from the pool for blocking work
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  std::string error;
};
struct HandshakeIo {  // the handshake's step under way finished
  boost::system::error_code ec;
  std::size_t bytes = 0;
};
struct BytesRead {
  boost::system::error_code ec;
  std::size_t bytes = 0;
};
struct Written {  // the frame that waited was taken, or its write failed
  boost::system::error_code ec;
};
struct Tick {};
struct CommandsWaiting {};  // the channel's wake-up: a command was queued, or every sender is gone
struct CloseWaitOver {
  unsigned round;
};
using Input = std::variant<Start, Resolved, HandshakeIo, BytesRead, Written, Tick, CommandsWaiting, CloseWaitOver>;

// The handshake's steps after the host look-up, in order (securing for wss only).
enum class HandshakeStep { Connecting, Securing, Requesting, ReadingAnswer };

struct Handshake {
  HandshakeStep step = HandshakeStep::Connecting;
  std::optional<boost::asio::ssl::context> tls_context;  // for wss, until the socket is connected
  std::string key;
  std::string request_bytes;
  std::string answer;  // everything received so far
};

struct Session {
  explicit Session(boost::asio::io_context& io)
      : strand(boost::asio::make_strand(io)), transport(strand), ticker(strand), close_wait(strand) {}

  Strand strand;
  Phase phase = Phase::Preparing;
  RelayRequest request;
  CommandReceiver commands;
  EventSink sink;  // dropped when the session ends, right after its close event
  Transport transport;
  Handshake handshake;

  FrameReader reader;
  bool read_in_flight = false;
  std::optional<ServerItem> server_item;  // read, not yet handled

  FrameWriter writer;

  PingTicker ticker;
  bool tick_due = false;
  CloseWait close_wait;

  std::minstd_rand rng{std::random_device{}()};
};
using SessionPtr = std::shared_ptr<Session>;

// The session's transition function (relay_session.cpp).
void transition(const SessionPtr& self, Input input);

// The handshake's outcome so far: still under way, the connection upgraded (with the bytes the server
// sent behind its answer), or the failure that ends the session.
struct HandshakePending {};
struct Upgraded {
  std::vector<std::uint8_t> early;
};
struct HandshakeFailed {
  std::string message;  // the whole text of the error event
  bool fatal = false;
};
using HandshakeOutcome = std::variant<HandshakePending, Upgraded, HandshakeFailed>;

// Starts the handshake: checks the scheme, sets up TLS for wss and looks the host up on `blocking`.
HandshakeOutcome start_handshake(const SessionPtr& self, boost::asio::thread_pool& blocking);

// Takes the look-up's result and starts connecting.
HandshakeOutcome host_resolved(const SessionPtr& self, const Resolved& resolved);

// Takes the completion of the step under way and starts the next one.
HandshakeOutcome continue_handshake(const SessionPtr& self, const HandshakeIo& io);

}  // namespace quenzar::relay
