// The only translation unit that includes Beast: keep it that way, it is the slow one to build.
#include "platform/websocket/client.hpp"
#include "platform/websocket/tcp_progress.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <array>
#include <variant>

namespace quenzar::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
using tcp = net::ip::tcp;

using PlainWs = bws::stream<beast::tcp_stream>;
using TlsWs = bws::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Socket {
  net::any_io_executor strand;
  std::shared_ptr<net::ssl::context> tls;  // kept alive as long as the stream
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  beast::flat_buffer read_buffer;
  std::uint64_t pongs = 0;  // counted while a read runs
  bool aborted = false;
  std::optional<StreamPosition> at_abort;  // where the outgoing stream stood then
};

namespace {

template <class F>
decltype(auto) with_ws(const Socket& s, F&& f) {
  // The streams sit behind unique_ptr: reaching one through a const Socket leaves it mutable.
  return std::visit([&](const auto& p) -> decltype(auto) { return f(*p); }, s.ws);
}

beast::tcp_stream& lowest(const Socket& s) {
  return with_ws(s, [](auto& ws) -> beast::tcp_stream& { return beast::get_lowest_layer(ws); });
}

// The one way this side ends a connection early. A reset rather than a close: a closed socket
// would go on sending what it holds for as long as the peer lets it, so no one could tell what
// the peer still gets; after a reset it gets nothing more than what had left.
std::optional<StreamPosition> position_of(tcp::socket& sock) {
  auto counts = tcp_stream_counts(sock.native_handle());
  if (!counts) return std::nullopt;
  return StreamPosition{counts->handed, counts->sent};
}

void reset_connection(Socket& s) {
  auto& sock = lowest(s).socket();
  beast::error_code ec;
  if (!s.aborted && sock.is_open()) s.at_abort = position_of(sock);
  s.aborted = true;
  if (sock.is_open()) sock.set_option(net::socket_base::linger(true, 0), ec);
  sock.close(ec);
}

// How a limit that fires ends the connection: reset (the usual), or closed, which lets the socket
// go on delivering what it holds (the last steps of a close that has sent everything already).
enum class OnLimit { Reset, Close };

// Arms a timer that aborts the connection unless `done` is set first. Runs on the strand, so the
// flag and the abort never race with the operation they guard.
struct Deadline {
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
  std::shared_ptr<bool> fired = std::make_shared<bool>(false);
  std::shared_ptr<net::steady_timer> timer;

  Deadline(Socket& s, Millis limit, OnLimit how = OnLimit::Reset)
      : timer(std::make_shared<net::steady_timer>(s.strand)) {
    timer->expires_after(limit);
    timer->async_wait([done = done, fired = fired, sock = &s, how](beast::error_code ec) {
      if (ec || *done) return;
      *fired = true;
      if (how == OnLimit::Reset) {
        reset_connection(*sock);
      } else {
        lowest(*sock).socket().close(ec);
      }
    });
  }
  void finish() {
    *done = true;
    timer->cancel();
  }
};

Error ws_error(const beast::error_code& ec) { return Error(ec.message()); }

template <class Ws>
net::awaitable<Status> upgrade(Ws& ws, const ClientRequest& r, Socket& sock) {
  beast::error_code ec;
  ws.control_callback([&sock](bws::frame_type kind, beast::string_view) {
    if (kind == bws::frame_type::pong) ++sock.pongs;
  });
  ws.set_option(bws::stream_base::decorator([headers = r.headers](bws::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  ws.read_message_max(64 * 1024 * 1024);
  if (r.whole_frames) ws.auto_fragment(false);
  co_await ws.async_handshake(r.host_header, r.target, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return ws_error(ec);
  co_return Ok{};
}

net::awaitable<Result<Connection>> connect_inner(net::any_io_executor strand, const ClientRequest& r,
                                                 std::shared_ptr<Socket> sock, Millis limit,
                                                 std::shared_ptr<tcp::resolver> resolver) {
  beast::error_code ec;
  auto results = co_await resolver->async_resolve(r.host, r.port, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return ws_error(ec);
  co_await lowest(*sock).async_connect(results, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return ws_error(ec);
  if (r.send_buffer > 0) {
    lowest(*sock).socket().set_option(net::socket_base::send_buffer_size(r.send_buffer), ec);
    if (ec) co_return Error("cannot bound the send buffer: " + ec.message());
  }
  if (r.check_peer) {
    if (auto st = r.check_peer(lowest(*sock).socket().native_handle()); !st) co_return st.error();
  }
  if (auto* tls = std::get_if<std::unique_ptr<TlsWs>>(&sock->ws)) {
    auto& ssl = (*tls)->next_layer();
    if (!SSL_set_tlsext_host_name(ssl.native_handle(), r.host.c_str()))
      co_return Error("TLS: cannot set the server name");
    ssl.set_verify_callback(net::ssl::host_name_verification(r.host));
    co_await ssl.async_handshake(net::ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return ws_error(ec);
    if (auto st = co_await upgrade(**tls, r, *sock); !st) co_return st.error();
  } else {
    if (auto st = co_await upgrade(*std::get<std::unique_ptr<PlainWs>>(sock->ws), r, *sock); !st) co_return st.error();
  }
  co_return Connection(sock);
}

}  // namespace

net::awaitable<Result<Connection>> connect(net::any_io_executor strand, ClientRequest r, Millis limit) {
  auto sock = std::make_shared<Socket>();
  sock->strand = strand;
  if (r.scheme == "ws") {
    sock->ws = std::make_unique<PlainWs>(strand);
  } else if (r.scheme == "wss") {
    sock->tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    beast::error_code ec;
    // The system's roots (SSL_CERT_FILE and SSL_CERT_DIR override where they are found); with
    // none loaded, verification and so the connection fail.
    sock->tls->set_default_verify_paths(ec);
    if (ec) co_return Error("TLS: cannot load root certificates: " + ec.message());
    sock->tls->set_verify_mode(net::ssl::verify_peer);
    sock->ws = std::make_unique<TlsWs>(strand, *sock->tls);
  } else {
    co_return Error("URL scheme not supported: " + r.scheme);
  }
  auto resolver = std::make_shared<tcp::resolver>(strand);
  Deadline deadline(*sock, limit);
  auto cancel_resolve = std::make_shared<net::steady_timer>(strand);
  cancel_resolve->expires_after(limit);
  cancel_resolve->async_wait([resolver](beast::error_code ec) {
    if (!ec) resolver->cancel();
  });
  auto result = co_await connect_inner(strand, r, sock, limit, resolver);
  deadline.finish();
  cancel_resolve->cancel();
  if (*deadline.fired || (!result.ok() && cancel_resolve->expiry() <= std::chrono::steady_clock::now()))
    co_return Error(limit.count() % 1000 == 0 ? fmt::format("connect timed out after {}s", limit.count() / 1000)
                                              : fmt::format("connect timed out after {}ms", limit.count()));
  co_return result;
}

namespace {

// While a send waits for room, checks every quarter second that the peer still acknowledges
// what it is sent, and aborts the connection once it has acknowledged nothing for `limit`. A slow
// peer that keeps reading keeps the connection (a send may then wait long: the socket wakes a
// writer only when a good part of its buffer has drained); one that stopped reading does not.
// Where the kernel cannot count acknowledged bytes, `limit` bounds the send as a whole.
struct ProgressDeadline {
  struct State {
    explicit State(Socket& s, Millis l) : timer(s.strand), owner(&s), sock(&lowest(s)), limit(l) {}
    net::steady_timer timer;
    Socket* owner;
    beast::tcp_stream* sock;
    Millis limit;
    bool done = false, fired = false;
    std::optional<std::uint64_t> acked;
    std::chrono::steady_clock::time_point last_change = std::chrono::steady_clock::now();
  };
  std::shared_ptr<State> state;

  ProgressDeadline(Socket& s, Millis limit) : state(std::make_shared<State>(s, limit)) {
    state->acked = tcp_bytes_acked(state->sock->socket().native_handle());
    arm(state);
  }
  static void arm(const std::shared_ptr<State>& st) {
    const auto give_up_at = st->last_change + st->limit;
    st->timer.expires_at(std::min(give_up_at, std::chrono::steady_clock::now() + std::chrono::milliseconds(250)));
    st->timer.async_wait([st](beast::error_code ec) {
      if (ec || st->done) return;
      const auto now = std::chrono::steady_clock::now();
      const auto acked = tcp_bytes_acked(st->sock->socket().native_handle());
      if (acked && acked != st->acked) {
        st->acked = acked;
        st->last_change = now;
      }
      if (now - st->last_change >= st->limit) {
        st->fired = true;
        reset_connection(*st->owner);
        return;
      }
      arm(st);
    });
  }
  void finish() {
    state->done = true;
    state->timer.cancel();
  }
};

net::awaitable<Status> bounded(Socket& s, NoProgress limit, const char* what, net::awaitable<beast::error_code> op) {
  ProgressDeadline deadline(s, limit.limit);
  beast::error_code ec = co_await std::move(op);
  deadline.finish();
  if (deadline.state->fired)
    co_return Error(
        fmt::format("{} made no progress for {} ms: the peer acknowledges nothing", what, limit.limit.count()));
  if (ec) co_return ws_error(ec);
  co_return Ok{};
}

net::awaitable<Status> bounded(Socket& s, Millis limit, const char* what, net::awaitable<beast::error_code> op,
                               OnLimit how = OnLimit::Reset) {
  Deadline deadline(s, limit, how);
  beast::error_code ec = co_await std::move(op);
  deadline.finish();
  if (*deadline.fired) co_return Error(fmt::format("{} timed out after {} ms", what, limit.count()));
  if (ec) co_return ws_error(ec);
  co_return Ok{};
}

// The operations `bounded` limits. Each is a plain coroutine that takes what it needs as
// parameters: g++ 12 frees a coroutine lambda's captures while it still runs. An awaitable starts
// only when awaited, so each one runs inside its bound. `payload` belongs to the caller, which
// awaits the operation.
net::awaitable<beast::error_code> write_message(Socket& s, bool binary, net::const_buffer payload) {
  beast::error_code ec;
  co_await with_ws(s, [&](auto& ws) {
    ws.binary(binary);
    return ws.async_write(payload, net::redirect_error(net::use_awaitable, ec));
  });
  co_return ec;
}

net::awaitable<beast::error_code> write_ping(Socket& s) {
  beast::error_code ec;
  co_await with_ws(s, [&](auto& ws) { return ws.async_ping({}, net::redirect_error(net::use_awaitable, ec)); });
  co_return ec;
}

net::awaitable<beast::error_code> write_close(Socket& s) {
  beast::error_code ec;
  co_await with_ws(s, [&](auto& ws) {
    return ws.async_close(bws::close_code::normal, net::redirect_error(net::use_awaitable, ec));
  });
  co_return ec;
}

// Bytes written beneath the WebSocket stream, as they are.
net::awaitable<beast::error_code> write_raw(Socket& s, std::array<unsigned char, 6> frame) {
  beast::error_code ec;
  co_await with_ws(s, [&](auto& ws) {
    return net::async_write(ws.next_layer(), net::buffer(frame), net::redirect_error(net::use_awaitable, ec));
  });
  co_return ec;
}

// Reads and drops what the peer still sends until it closes.
net::awaitable<beast::error_code> drop_until_closed(tcp::socket& sock) {
  std::array<char, 4096> sink;
  beast::error_code rec;
  while (!rec) co_await sock.async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, rec));
  co_return beast::error_code{};
}

template <class Limit>
net::awaitable<Status> text_frame(Socket& s, std::string text, Limit limit) {
  co_return co_await bounded(s, limit, "send", write_message(s, false, net::buffer(text)));
}

}  // namespace

net::awaitable<Status> send_text(Socket& s, std::string text, Millis limit) {
  co_return co_await text_frame(s, std::move(text), limit);
}
net::awaitable<Status> send_text(Socket& s, std::string text, NoProgress limit) {
  co_return co_await text_frame(s, std::move(text), limit);
}
net::awaitable<Status> send_binary(Socket& s, std::vector<std::uint8_t> bytes, NoProgress limit) {
  co_return co_await bounded(s, limit, "send", write_message(s, true, net::buffer(bytes)));
}

net::awaitable<Status> send_ping(Socket& s, NoProgress limit) {
  co_return co_await bounded(s, limit, "ping", write_ping(s));
}

net::awaitable<Status> close(Socket& s, Millis limit) { co_return co_await bounded(s, limit, "close", write_close(s)); }

net::awaitable<Status> close_without_answer(Socket& s, Millis limit, Millis linger) {
  // A masked Close frame with no payload (so no status code), written beneath the stream:
  // the stream's own close would wait for the peer's Close.
  std::array<unsigned char, 6> frame = {0x88, 0x80, 0, 0, 0, 0};
  RAND_bytes(frame.data() + 2, 4);
  auto st = co_await bounded(s, limit, "close", write_raw(s, frame), OnLimit::Close);
  if (st && std::holds_alternative<std::unique_ptr<PlainWs>>(s.ws)) {
    // Closing a socket that holds unread bytes resets the connection, and a reset can cost the
    // peer what it has not read yet. So our end says it is done, and what the peer still sends
    // is dropped until it closes too, for `linger` at most.
    auto& sock = lowest(s).socket();
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    (void)co_await bounded(s, linger, "close", drop_until_closed(sock), OnLimit::Close);
  }
  // Everything was sent before the FIN: the socket may go on delivering it.
  beast::error_code ec;
  lowest(s).socket().close(ec);
  co_return st;
}

net::awaitable<Incoming> read(Socket& s) {
  beast::error_code ec;
  s.read_buffer.clear();
  std::size_t n = co_await with_ws(
      s, [&](auto& ws) { return ws.async_read(s.read_buffer, net::redirect_error(net::use_awaitable, ec)); });
  (void)n;
  if (ec == bws::error::closed) {
    auto reason = with_ws(s, [](auto& ws) { return ws.reason(); });
    if (reason.code == bws::close_code::none) co_return ws_in::Close{std::nullopt};
    co_return ws_in::Close{std::string(reason.reason.c_str())};
  }
  // Our own close or abort ends the stream; a peer that drops TCP without a Close is an error.
  if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) co_return ws_in::Ended{};
  if (ec) co_return ws_in::ReadError{ec.message()};
  bool text = with_ws(s, [](auto& ws) { return ws.got_text(); });
  if (!text) co_return ws_in::Binary{};
  co_return ws_in::Text{beast::buffers_to_string(s.read_buffer.data())};
}

std::uint64_t pongs_received(const Socket& s) { return s.pongs; }

std::optional<StreamPosition> stream_position(const Socket& s) {
  if (s.aborted) return s.at_abort;
  auto& sock = lowest(s).socket();
  if (!sock.is_open()) return std::nullopt;
  return position_of(sock);
}

void abort(Socket& s) { reset_connection(s); }

}  // namespace quenzar::websocket
