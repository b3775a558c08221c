#pragma once
// The WebSocket client of the relay service (plain or TLS). Every operation of one connection
// must run on the strand the connection was made with; one read and one write may be pending
// at the same time. Every wait is bounded: an operation that overruns its limit aborts the
// connection (the TCP socket is closed), which also ends a pending read.
#include "platform/base/result.hpp"
#include "apps/desktop/audio/relay_reader.hpp"
#include "apps/desktop/audio/relay_request.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quenzar::audio {

struct RelaySocket;
using RelayConnection = std::shared_ptr<RelaySocket>;

using Millis = std::chrono::milliseconds;

// Resolves, connects, (TLS: verifies the server's certificate against the system's roots and
// its host name) and upgrades with the request's headers. ws and wss only.
boost::asio::awaitable<Result<RelayConnection>> connect_relay(boost::asio::any_io_executor strand,
                                                              RelayRequest request, Millis limit);

boost::asio::awaitable<Status> relay_send_text(RelaySocket& s, std::string text, Millis limit);
boost::asio::awaitable<Status> relay_send_binary(RelaySocket& s, std::vector<std::uint8_t> bytes, Millis limit);
boost::asio::awaitable<Status> relay_send_ping(RelaySocket& s, Millis limit);
// The normal close handshake; gives up (aborting the connection) after `limit`.
boost::asio::awaitable<Status> relay_close(RelaySocket& s, Millis limit);
// The next message from the service.
boost::asio::awaitable<Incoming> relay_read(RelaySocket& s);
// Closes the TCP connection at once.
void relay_abort(RelaySocket& s);

}  // namespace quenzar::audio
