// The only translation unit of the relay that includes Asio and Beast: they are costly to compile.
//
// Framing is done here rather than by Beast's websocket stream, which answers a server's Close frame
// by itself, answers pings by itself, has no limit per frame and turns a reserved close code into a
// read error; the session must do none of that. Beast parses the upgrade response.
#include "relay_session.hpp"

#include <netdb.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "relay_handshake.hpp"
#include "relay_request.hpp"
#include "relay_tls_roots.hpp"
#include "ws_frame.hpp"

namespace quenzar::relay {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto ping_interval = std::chrono::seconds(5);
// A close asked for while a send waits for the server to take it lets a slow but working peer catch
// up; a peer that stalls longer is abandoned, otherwise nothing could ever end the session.
constexpr auto close_grace = std::chrono::seconds(2);
// A close asked for while connecting does not stop the attempt: a slow relay still gets the audio
// queued meanwhile. The attempt has no time limit of its own, but once its owner has let go of it
// (close(), or the object collected) nothing else could end a relay that accepted the connection and
// never answers, and the session, which keeps the host's event loop alive, would never end. So it
// gets this long to answer, and one that does not is reported as the failed attempt it is.
constexpr std::chrono::milliseconds connect_wait_after_close{30'000};
// Shortens the wait above (never lengthens it), only so that tests need not wait the full time.
constexpr const char* connect_wait_test_env = "QUENZAR_TEST_ONLY_RELAY_CONNECT_WAIT_MS";
constexpr std::size_t read_chunk = 64 * 1024;
constexpr std::size_t max_response_header = 16 * 1024;

struct ReadFailure {
  std::string description;
};
using ServerItem = std::variant<TextMessage, PingFrame, CloseFrame, ReadFailure>;

enum class Phase { connecting, open, ended };

struct Session {
  explicit Session(asio::io_context& io)
      : strand(asio::make_strand(io)), socket(strand), grace_timer(strand), ping_timer(strand) {}

  asio::strand<asio::io_context::executor_type> strand;
  RelayRequest request;
  CommandReceiver commands;
  EventSink sink;
  Phase phase = Phase::connecting;

  tcp::socket socket;
  std::optional<ssl::context> tls_context;
  std::optional<ssl::stream<tcp::socket>> tls;
  std::string handshake_key;
  std::string request_bytes;
  boost::beast::flat_buffer handshake_buffer;
  std::optional<http::response_parser<http::empty_body>> response;
  asio::steady_timer grace_timer;
  bool grace_started = false;
  unsigned grace_generation = 0;

  asio::steady_timer ping_timer;
  Clock::time_point next_tick;
  bool tick_ready = false;

  std::vector<std::uint8_t> rbuf;
  std::size_t rstart = 0;
  std::size_t rend = 0;
  std::size_t rneed = 2;
  bool read_in_flight = false;
  FrameDecoder decoder;
  std::optional<ServerItem> server_item;

  bool writing = false;
  FrameHeader wheader;
  std::vector<std::uint8_t> wpayload;
  std::array<std::uint8_t, 256> mask_pool{};
  std::size_t mask_pos = mask_pool.size();

  std::minstd_rand rng{std::random_device{}()};
};
using SessionPtr = std::shared_ptr<Session>;

tcp::socket& lowest(Session& s) { return s.tls ? s.tls->next_layer() : s.socket; }

template <class Buffers, class Handler>
void async_write_all(Session& s, const Buffers& buffers, Handler&& handler) {
  if (s.tls)
    asio::async_write(*s.tls, buffers, asio::bind_executor(s.strand, std::forward<Handler>(handler)));
  else
    asio::async_write(s.socket, buffers, asio::bind_executor(s.strand, std::forward<Handler>(handler)));
}

template <class Buffer, class Handler>
void async_read_some(Session& s, const Buffer& buffer, Handler&& handler) {
  if (s.tls)
    s.tls->async_read_some(buffer, asio::bind_executor(s.strand, std::forward<Handler>(handler)));
  else
    s.socket.async_read_some(buffer, asio::bind_executor(s.strand, std::forward<Handler>(handler)));
}

std::array<std::uint8_t, 4> next_mask(Session& s) {
  if (s.mask_pos + 4 > s.mask_pool.size()) {
    RAND_bytes(s.mask_pool.data(), static_cast<int>(s.mask_pool.size()));
    s.mask_pos = 0;
  }
  std::array<std::uint8_t, 4> mask;
  std::memcpy(mask.data(), s.mask_pool.data() + s.mask_pos, 4);
  s.mask_pos += 4;
  return mask;
}

std::string describe(const error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
    return "connection closed without a closing handshake";
  return ec.message();
}

std::string describe_tls_failure(Session& s, const error_code& ec) {
  std::string text = ec.message();
  if (s.tls) {
    long verify = SSL_get_verify_result(s.tls->native_handle());
    if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
  }
  return text;
}

// Drops everything the session holds; the sink goes last, after the final event was queued.
void finish(Session& s) {
  s.phase = Phase::ended;
  error_code ignored;
  s.grace_timer.cancel();
  s.ping_timer.cancel();
  lowest(s).close(ignored);
  disconnect_receiver(s.commands);
  s.sink = nullptr;
}

void connect_failed(Session& s, const std::string& description) {
  emit_relay_failure(s.sink, "STT relay connect failed: " + description, false);
  finish(s);
}

// Runs `body` on behalf of the session; an unexpected exception ends the session instead of escaping
// into the runtime's thread.
template <class F>
void guarded(const SessionPtr& self, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    if (self->phase != Phase::ended) {
      emit_relay_failure(self->sink, std::string("internal error: ") + e.what(), false);
      finish(*self);
    }
  }
}

void pump(const SessionPtr& self);
void on_connected(const SessionPtr& self);

// ---- connecting ----------------------------------------------------------------------------------

// Connecting, or waiting for a send to be taken: the states in which a server that stops answering
// (or stops reading) would keep the session, and with it the host's event loop, alive for ever.
bool stuck(const Session& s) { return s.phase == Phase::connecting || (s.phase == Phase::open && s.writing); }

std::chrono::milliseconds connect_wait() {
  if (const char* text = std::getenv(connect_wait_test_env); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    if (*end == '\0' && ms > 0 && ms <= connect_wait_after_close.count()) return std::chrono::milliseconds(ms);
  }
  return connect_wait_after_close;
}

std::string describe_wait(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

void watch_close_while_stuck(const SessionPtr& self) {
  if (!stuck(*self) || self->grace_started) return;
  std::weak_ptr<Session> weak = self;
  arm_waker(self->commands, [weak] {
    if (auto s = weak.lock()) asio::post(s->strand, [s] { guarded(s, [&] { watch_close_while_stuck(s); }); });
  });
  if (!close_requested(self->commands)) return;
  self->grace_started = true;
  const bool connecting = self->phase == Phase::connecting;
  const auto wait = connecting ? connect_wait() : std::chrono::milliseconds(close_grace);
  self->grace_timer.expires_after(wait);
  self->grace_timer.async_wait([self, connecting, wait, generation = self->grace_generation](const error_code& ec) {
    if (ec || generation != self->grace_generation || !stuck(*self)) return;
    if (connecting) {
      // Never opened: what was queued is lost, and the events say so.
      return connect_failed(
          *self, "no answer within " + describe_wait(wait) + " after close was asked; the queued audio is discarded");
    }
    emit_relay_event(self->sink, CloseEvent{1000, false});
    finish(*self);
  });
}

void stop_grace(Session& s) {
  s.grace_started = false;
  ++s.grace_generation;
  s.grace_timer.cancel();
}

void read_response(const SessionPtr& self) {
  auto buffer = self->handshake_buffer.prepare(4096);
  async_read_some(*self, buffer, [self](const error_code& ec, std::size_t n) {
    if (self->phase != Phase::connecting) return;
    guarded(self, [&] {
      auto& s = *self;
      if (ec) return connect_failed(s, ec == asio::error::eof ? "connection closed during the upgrade" : ec.message());
      s.handshake_buffer.commit(n);
      error_code perr;
      std::size_t used = s.response->put(s.handshake_buffer.data(), perr);
      s.handshake_buffer.consume(used);
      if (perr == http::error::need_more) perr = {};
      if (perr) return connect_failed(s, "bad upgrade response: " + perr.message());
      if (!s.response->is_header_done()) {
        if (s.handshake_buffer.size() > max_response_header) return connect_failed(s, "upgrade response too large");
        return read_response(self);
      }
      const auto& res = s.response->get();
      unsigned status = res.result_int();
      if (status != 101) {
        emit_relay_failure(s.sink,
                           "STT relay handshake failed: HTTP " + std::to_string(status) + " " +
                               std::string(http_reason_phrase(status)),
                           status == 401 || status == 403);
        return finish(s);
      }
      auto field = [&](http::field f) {
        auto value = res[f];
        return std::string_view(value.data(), value.size());
      };
      bool unasked = res.find(http::field::sec_websocket_extensions) != res.end() ||
                     res.find(http::field::sec_websocket_protocol) != res.end();
      if (auto problem = upgrade_response_problem(field(http::field::upgrade), field(http::field::connection),
                                                  field(http::field::sec_websocket_accept), unasked, s.handshake_key))
        return connect_failed(s, *problem);
      // Frames the server sent right behind its response are already buffered.
      auto rest = s.handshake_buffer.data();
      s.rbuf.assign(static_cast<const std::uint8_t*>(rest.data()),
                    static_cast<const std::uint8_t*>(rest.data()) + rest.size());
      s.rend = s.rbuf.size();
      s.response.reset();
      s.handshake_buffer = {};
      on_connected(self);
    });
  });
}

void send_upgrade(const SessionPtr& self) {
  auto& s = *self;
  s.handshake_key = make_handshake_key();
  // The writer puts only tab and visible ASCII on the wire; this runs before any byte is written.
  auto bytes = write_upgrade_request(s.request, s.handshake_key);
  if (!bytes) return connect_failed(s, "a header value holds bytes that cannot be written");
  s.request_bytes = std::move(*bytes);
  s.response.emplace();
  s.response->header_limit(max_response_header);
  async_write_all(s, asio::buffer(s.request_bytes), [self](const error_code& ec, std::size_t) {
    if (self->phase != Phase::connecting) return;
    guarded(self, [&] {
      if (ec) return connect_failed(*self, ec.message());
      read_response(self);
    });
  });
}

// The certificate must be valid for the host as written: an address is checked as an address, anything
// else as a name (with the name sent as the server name). A check that cannot be set up fails the
// connection; going on without it would accept any certificate from a trusted root.
bool set_up_peer_check(SSL* ssl, const RelayUrl& url) {
  if (url.host_is_ip_literal) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1 && SSL_set1_host(ssl, url.host.c_str()) == 1;
}

void start_tls(const SessionPtr& self) {
  auto& s = *self;
  s.tls.emplace(std::move(s.socket), *s.tls_context);
  if (!set_up_peer_check(s.tls->native_handle(), s.request.url))
    return connect_failed(s, "cannot check the certificate against `" + s.request.url.host + "`");
  s.tls->async_handshake(ssl::stream_base::client, asio::bind_executor(s.strand, [self](const error_code& ec) {
                           if (self->phase != Phase::connecting) return;
                           guarded(self, [&] {
                             if (ec) return connect_failed(*self, describe_tls_failure(*self, ec));
                             send_upgrade(self);
                           });
                         }));
}

struct Resolved {
  std::vector<tcp::endpoint> endpoints;
  std::string error;
};

// The system resolver, called on the pool for blocking work: a slow look-up holds one pool thread,
// never a runtime worker, and never delays the look-ups of other sessions.
Resolved resolve_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  Resolved out;
  if (rc != 0) {
    out.error =
        "cannot resolve `" + host + "`: " + (rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : gai_strerror(rc));
    return out;
  }
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.resize(ai->ai_addrlen);
    out.endpoints.push_back(endpoint);
  }
  freeaddrinfo(list);
  if (out.endpoints.empty()) out.error = "cannot resolve `" + host + "`: no address";
  return out;
}

void start_connect(const SessionPtr& self, asio::thread_pool& blocking) {
  auto& s = *self;
  const auto& url = s.request.url;
  bool secure = url.scheme == "wss";
  if (!secure && url.scheme != "ws") return connect_failed(s, "unsupported URL scheme `" + url.scheme + "`");
  if (secure) {
    s.tls_context.emplace(ssl::context::tls_client);
    if (add_trusted_roots(SSL_CTX_get_cert_store(s.tls_context->native_handle())) == 0)
      return connect_failed(s, "no trusted root certificates found");
    s.tls_context->set_verify_mode(ssl::verify_peer);
  }
  std::uint16_t port = url.port.value_or(secure ? 443 : 80);
  asio::post(blocking, [self, secure, host = url.host, port] {
    auto resolved = std::make_shared<Resolved>(resolve_host(host, port));
    asio::post(self->strand, [self, secure, resolved] {
      if (self->phase != Phase::connecting) return;
      guarded(self, [&] {
        if (!resolved->error.empty()) return connect_failed(*self, resolved->error);
        asio::async_connect(
            self->socket, resolved->endpoints,
            asio::bind_executor(self->strand, [self, secure](const error_code& ec, const tcp::endpoint&) {
              if (self->phase != Phase::connecting) return;
              guarded(self, [&] {
                if (ec) return connect_failed(*self, ec.message());
                if (secure) return start_tls(self);
                send_upgrade(self);
              });
            }));
      });
    });
  });
}

// ---- open ----------------------------------------------------------------------------------------

void arm_ping_timer(const SessionPtr& self) {
  self->ping_timer.expires_at(self->next_tick);
  self->ping_timer.async_wait([self](const error_code& ec) {
    if (ec || self->phase != Phase::open) return;
    self->tick_ready = true;
    guarded(self, [&] { pump(self); });
  });
}

void on_connected(const SessionPtr& self) {
  auto& s = *self;
  s.phase = Phase::open;
  stop_grace(s);
  if (!s.tls) {
    error_code ignored;
    s.socket.non_blocking(true, ignored);
  }
  emit_relay_event(s.sink, OpenEvent{});
  // The interval's first tick is due at once and taken here; later ticks keep their schedule, so
  // ticks missed while busy come back to back.
  s.next_tick = Clock::now() + ping_interval;
  arm_ping_timer(self);
  pump(self);
}

// Turns buffered bytes into at most one reportable server item.
void decode_buffered(Session& s) {
  while (!s.server_item) {
    std::size_t consumed = 0;
    auto step = decode_frame(s.decoder, std::span(s.rbuf.data() + s.rstart, s.rend - s.rstart), consumed);
    s.rstart += consumed;
    if (auto* more = std::get_if<NeedMore>(&step)) {
      s.rneed = more->total;
      return;
    }
    std::visit(
        [&](auto&& item) {
          using T = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<T, TextMessage> || std::is_same_v<T, PingFrame> || std::is_same_v<T, CloseFrame>)
            s.server_item = std::move(item);
          else if constexpr (std::is_same_v<T, ProtocolError>)
            s.server_item = ReadFailure{std::move(item.description)};
        },
        std::move(step));
  }
}

void start_read(const SessionPtr& self) {
  auto& s = *self;
  // Keep the unread bytes at the front and room for the whole frame being waited for.
  if (s.rstart > 0) {
    std::memmove(s.rbuf.data(), s.rbuf.data() + s.rstart, s.rend - s.rstart);
    s.rend -= s.rstart;
    s.rstart = 0;
  }
  std::size_t want = std::max(s.rend + read_chunk, s.rneed);
  if (s.rbuf.size() < want) s.rbuf.resize(want);
  // Give back memory that a large frame needed once.
  if (s.rbuf.size() > 4 * read_chunk && want <= read_chunk * 2) {
    s.rbuf.resize(want);
    s.rbuf.shrink_to_fit();
  }
  s.read_in_flight = true;
  async_read_some(s, asio::buffer(s.rbuf.data() + s.rend, s.rbuf.size() - s.rend),
                  [self](const error_code& ec, std::size_t n) {
                    self->read_in_flight = false;
                    if (self->phase != Phase::open) return;
                    guarded(self, [&] {
                      if (ec) {
                        self->server_item = ReadFailure{describe(ec)};
                      } else {
                        self->rend += n;
                        decode_buffered(*self);
                      }
                      pump(self);
                    });
                  });
}

template <class Done>
void send_frame(const SessionPtr& self, Opcode opcode, std::vector<std::uint8_t> payload, Done done) {
  auto& s = *self;
  auto mask = next_mask(s);
  s.wheader = client_frame_header(opcode, payload.size(), mask);
  apply_mask(payload, mask);
  s.writing = true;
  auto on_written = [self, done = std::move(done)](const error_code& ec, std::size_t) mutable {
    self->writing = false;
    recycle_buffer(self->commands, std::move(self->wpayload));
    if (self->phase != Phase::open) return;
    stop_grace(*self);
    guarded(self, [&] {
      done(ec);
      pump(self);
    });
  };
  if (s.tls) {
    // One buffer gives one TLS record per message.
    payload.insert(payload.begin(), s.wheader.bytes.begin(), s.wheader.bytes.begin() + s.wheader.size);
    s.wpayload = std::move(payload);
    async_write_all(s, asio::buffer(s.wpayload), std::move(on_written));
    watch_close_while_stuck(self);
  } else {
    s.wpayload = std::move(payload);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(s.wheader.bytes.data(), s.wheader.size),
                                              asio::buffer(s.wpayload)};
    // Most frames fit in the socket buffer at once: writing them here, without a round trip through
    // the runtime's scheduler, roughly halves the CPU spent per frame. The socket is non-blocking
    // for synchronous calls (set at open), so this never waits.
    error_code ec;
    std::size_t total = s.wheader.size + s.wpayload.size();
    std::size_t written = s.socket.write_some(buffers, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again && (ec || written == total)) {
      s.writing = false;
      recycle_buffer(s.commands, std::move(s.wpayload));
      done(ec);
      return;
    }
    if (ec) written = 0;
    // The rest goes out asynchronously, from one buffer.
    std::vector<std::uint8_t> rest;
    rest.reserve(total - written);
    for (const auto& b : buffers) {
      auto* p = static_cast<const std::uint8_t*>(b.data());
      std::size_t skip = std::min(written, b.size());
      rest.insert(rest.end(), p + skip, p + b.size());
      written -= skip;
    }
    recycle_buffer(s.commands, std::move(s.wpayload));
    s.wpayload = std::move(rest);
    async_write_all(s, asio::buffer(s.wpayload), std::move(on_written));
    watch_close_while_stuck(self);
  }
}

void end_after_failed_send(const SessionPtr& self, const error_code& ec) {
  if (!ec) return;
  emit_relay_event(self->sink, CloseEvent{1006, false});
  finish(*self);
}

void handle_tick(const SessionPtr& self) {
  self->tick_ready = false;
  self->next_tick += ping_interval;
  arm_ping_timer(self);
  send_frame(self, Opcode::ping, {}, [self](const error_code& ec) { end_after_failed_send(self, ec); });
}

void handle_command(const SessionPtr& self) {
  auto received = try_receive(self->commands);
  if (std::holds_alternative<ChannelEmpty>(received)) return;
  if (auto* command = std::get_if<RelayCommand>(&received)) {
    if (auto* audio = std::get_if<AudioCommand>(command)) {
      send_frame(self, Opcode::binary, std::move(audio->bytes),
                 [self](const error_code& ec) { end_after_failed_send(self, ec); });
      return;
    }
  }
  // Close, or every sender gone: a Close frame without a code, and no waiting for the answer.
  send_frame(self, Opcode::close, {}, [self](const error_code&) {
    emit_relay_event(self->sink, CloseEvent{1000, false});
    finish(*self);
  });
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
    send_frame(self, Opcode::pong, std::move(ping->payload), [](const error_code&) {});
  } else if (auto* close = std::get_if<CloseFrame>(&item)) {
    emit_relay_event(self->sink, CloseEvent{close->code, close->code == 1008});
    finish(*self);
  } else {
    emit_relay_failure(self->sink, std::get<ReadFailure>(item).description, false);
    finish(*self);
  }
}

// Handles ready sources one at a time, each completely (a send included) before looking again.
void pump(const SessionPtr& self) {
  auto& s = *self;
  while (s.phase == Phase::open && !s.writing) {
    if (!s.server_item && !s.read_in_flight) {
      decode_buffered(s);
      if (!s.server_item) start_read(self);
    }
    bool command_ready = receive_ready(s.commands);
    if (!s.tick_ready && !command_ready && !s.server_item) {
      // Going idle: only now ask to be woken, so a burst of sendAudio calls costs one wake-up.
      std::weak_ptr<Session> weak = self;
      command_ready = arm_waker(s.commands, [weak] {
        if (auto p = weak.lock()) asio::post(p->strand, [p] { guarded(p, [&] { pump(p); }); });
      });
      if (!command_ready) return;
    }
    const bool ready[3] = {s.tick_ready, command_ready, s.server_item.has_value()};
    // Fairness: start the cyclic order tick, command, server message at a random place.
    int first = static_cast<int>(s.rng() % 3);
    for (int k = 0; k < 3; ++k) {
      int source = (first + k) % 3;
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

void run_relay_session(asio::io_context& runtime, asio::thread_pool& blocking, RelaySessionArgs args,
                       CommandReceiver commands, EventSink sink) {
  auto self = std::make_shared<Session>(runtime);
  self->commands = std::move(commands);
  self->sink = std::move(sink);
  asio::post(self->strand, [self, &blocking, args = std::move(args)] {
    guarded(self, [&] {
      auto built = build_relay_request(args.url, args.token, args.session_id);
      if (auto* rejected = std::get_if<RequestRejected>(&built)) {
        emit_relay_failure(self->sink, rejected->message, true);
        return finish(*self);
      }
      self->request = std::move(std::get<RelayRequest>(built));
      watch_close_while_stuck(self);
      start_connect(self, blocking);
    });
  });
}

}  // namespace quenzar::relay
