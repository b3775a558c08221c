// Sends one message to the daemon over a WebSocket connection of its own (auth, message, Close) on
// a strand, with a time limit on each step.
#include "apps/desktop/daemon/ipc_sender.hpp"

#include "apps/desktop/core/ipc_token.hpp"
#include "apps/desktop/daemon/ipc_protocol.hpp"
#include "platform/websocket/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>

namespace quenzar::daemon {

namespace net = boost::asio;

namespace {

// The prefix names the step that failed; the cause's full text follows it.
core::CommandError ipc_error(std::string prefix, const Error& cause) {
  return {core::CommandErrorKind::Ipc, prefix + cause.full()};
}

// Runs on the connection's strand: its deadlines and its operations must not race. Nothing on
// success.
net::awaitable<std::optional<core::CommandError>> exchange(net::any_io_executor strand, std::string auth,
                                                           std::string text, SenderSettings s) {
  // The parameters are taken by value because the coroutine keeps them across its suspensions.
  websocket::ClientRequest request;
  request.scheme = "ws";
  request.host = "127.0.0.1";
  request.port = std::to_string(s.port);
  request.host_header = "127.0.0.1:" + request.port;
  request.target = "/";
  request.check_peer = s.check_peer;
  request.whole_frames = true;
  auto conn = co_await websocket::connect(strand, std::move(request), s.connect_limit);
  if (!conn) co_return ipc_error("Daemon unreachable: ", conn.error());
  // The reference points into what conn holds, so conn has to stay in scope until the last use of
  // the socket.
  websocket::Socket& socket = **conn;
  // The auth frame has to go out before the message, and a failure here means the message is not
  // sent at all.
  if (auto st = co_await websocket::send_text(socket, std::move(auth), s.send_limit); !st) {
    // After a failed send the connection is dropped without the closing step below.
    websocket::abort(socket);
    co_return ipc_error("Failed to authenticate to daemon: ", st.error());
  }
  if (auto st = co_await websocket::send_text(socket, std::move(text), s.send_limit); !st) {
    websocket::abort(socket);
    co_return ipc_error("Failed to send to daemon: ", st.error());
  }
  (void)co_await websocket::close_without_answer(socket, s.send_limit, s.linger);
  // The result of the close is ignored: success means that both frames were sent, not that the
  // daemon acted on them.
  co_return std::nullopt;
}

}  // namespace

net::awaitable<Result<Ok, core::CommandError>> send_to_daemon(nlohmann::json message, SenderSettings s) {
  // Read afresh for each message and before connecting, so a missing token costs no connection.
  auto token = core::read_ipc_token(s.token_path);
  if (!token) co_return ipc_error("IPC token unavailable: ", token.error());
  net::any_io_executor strand = net::make_strand(co_await net::this_coro::executor);
  // The same strand runs the coroutine and is handed to the connection. Both texts are built here,
  // before the exchange starts; s can be moved because nothing below uses it.
  auto failed = co_await net::co_spawn(
      strand, exchange(strand, auth_message(*token), daemon_message_text(message), std::move(s)), net::use_awaitable);
  if (failed) co_return std::move(*failed);
  co_return Ok{};
}

}  // namespace quenzar::daemon
