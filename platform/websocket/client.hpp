#pragma once
// The program's WebSocket client (plain or TLS). Every operation of one connection must run on
// the strand the connection was made with; one read and one write may be pending at the same
// time. Every wait is bounded: an operation that overruns its limit (or, for a send given
// NoProgress, whose peer acknowledges nothing for that long) aborts the connection (the TCP
// connection is reset, so nothing still queued goes out later), which also ends a pending read.
// Errors carry the library's short text.
#include "platform/base/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quenzar::websocket {

struct Socket;
using Connection = std::shared_ptr<Socket>;

using Millis = std::chrono::milliseconds;

struct ClientRequest {
  std::string scheme;  // "ws" or "wss"
  std::string host;    // without brackets for an IPv6 literal
  std::string port;
  std::string host_header;  // the Host header: the URL's authority without user information
  std::string target;       // path and query, at least "/"
  // Headers beyond the ones the handshake itself writes (Host, Upgrade, Connection,
  // Sec-WebSocket-Version, Sec-WebSocket-Key), in order. Checked by the caller: written as given.
  std::vector<std::pair<std::string, std::string>> headers;
  // Runs on the connected TCP socket (its descriptor) before a byte is sent; an error ends the
  // attempt with its text.
  std::function<Status(int socket_fd)> check_peer;
  // Each message goes out as one frame (otherwise long messages are split at the write buffer).
  bool whole_frames = false;
  // The socket's send buffer as asked of the kernel (SO_SNDBUF; Linux doubles it and spends part
  // of that on its own bookkeeping); 0 leaves it to the kernel, which grows it to megabytes for a
  // slow peer. A caller that keeps its own queue bounds it, so the delay waits in that queue.
  int send_buffer = 0;
};

namespace ws_in {
struct Text {
  std::string text;
};
struct Binary {};
struct Ignored {};  // ping, pong
struct Close {
  std::optional<std::string> reason;  // none: the Close carried no close frame
};
struct Ended {};  // the connection is closed (normally or already)
struct ReadError {
  std::string message;
};
}  // namespace ws_in
using Incoming = std::variant<ws_in::Text, ws_in::Binary, ws_in::Ignored, ws_in::Close, ws_in::Ended, ws_in::ReadError>;

// Resolves, connects, (TLS: verifies the server's certificate against the system's roots and
// its host name) and upgrades with the request's headers. ws and wss only.
boost::asio::awaitable<Result<Connection>> connect(boost::asio::any_io_executor strand, ClientRequest request,
                                                   Millis limit);

// A send's limit is either the longest it may take (Millis), or the longest the peer may
// acknowledge nothing while it waits (NoProgress): a slow peer that keeps reading keeps the
// connection however long the send takes, one that stopped reading does not.
struct NoProgress {
  Millis limit;
};
boost::asio::awaitable<Status> send_text(Socket& s, std::string text, Millis limit);
boost::asio::awaitable<Status> send_text(Socket& s, std::string text, NoProgress limit);
boost::asio::awaitable<Status> send_binary(Socket& s, std::vector<std::uint8_t> bytes, NoProgress limit);
boost::asio::awaitable<Status> send_ping(Socket& s, NoProgress limit);
// The normal close handshake; gives up (aborting the connection) after `limit`.
boost::asio::awaitable<Status> close(Socket& s, Millis limit);
// Sends a Close frame without a status code (within `limit`) and drops the connection without
// awaiting the peer's Close: on a plain connection whatever the peer still sends is read and
// discarded until it closes, for `linger` at most, so that the peer is not reset before it has
// read everything.
boost::asio::awaitable<Status> close_without_answer(Socket& s, Millis limit, Millis linger);
// The next message from the peer.
boost::asio::awaitable<Incoming> read(Socket& s);
// How many pongs the peer has sent; they are seen while a read runs.
std::uint64_t pongs_received(const Socket& s);

// Where the outgoing TCP stream stands, in bytes since the connection opened (TLS records
// included): how much this side has handed to the kernel, and how much of that has been
// transmitted. Once this side has aborted the connection, where it stood then: what had not been
// transmitted by then never reaches the peer. Nothing when the kernel cannot say, or once the
// connection has ended otherwise (a close handshake that completed, a peer that ended it).
struct StreamPosition {
  std::uint64_t handed = 0;
  std::uint64_t sent = 0;
};
std::optional<StreamPosition> stream_position(const Socket& s);

// Resets the TCP connection at once; nothing still queued is sent.
void abort(Socket& s);

}  // namespace quenzar::websocket
