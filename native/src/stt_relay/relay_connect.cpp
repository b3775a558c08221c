// The handshake of a relay session, one step at a time: look the host up (on the pool for blocking
// work), connect over TCP, put TLS over it for wss, write the upgrade request and read the answer.
// Each step's completion goes back through transition(), which drops it once the session has ended.
// Errors: the failure of a step is the outcome the session reports. Threads: the session's strand.
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "stt_relay/relay_handshake.hpp"
#include "stt_relay/relay_session_state.hpp"
#include "stt_relay/relay_tls_roots.hpp"

namespace quenzar::relay {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kAnswerRead = 4096;

HandshakeFailed connect_failed(const std::string& description) {
  return HandshakeFailed{"STT relay connect failed: " + description, false};
}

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

// The certificate must be valid for the host as written: an address is checked as an address, anything
// else as a name (with the name sent as the server name). A check that cannot be set up fails the
// connection; going on without it would accept any certificate from a trusted root.
bool set_up_peer_check(SSL* ssl, const RelayUrl& url) {
  if (url.host_is_ip_literal) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1 && SSL_set1_host(ssl, url.host.c_str()) == 1;
}

std::string describe_tls_failure(Transport& transport, const error_code& ec) {
  std::string text = ec.message();
  if (SSL* ssl = transport.tls_handle()) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
  }
  return text;
}

// Hands a step's completion back to the session.
auto step_done(const SessionPtr& self) {
  return [self](const error_code& ec, std::size_t bytes) { transition(self, HandshakeIo{ec, bytes}); };
}

HandshakeOutcome write_request(const SessionPtr& self) {
  auto& s = *self;
  auto& h = s.handshake;
  h.key = make_handshake_key();
  // The writer puts only tab and visible ASCII on the wire; this runs before any byte is written.
  if (auto written = write_upgrade_request(s.request, h.key, h.request_bytes); !written)
    return connect_failed(written.error());
  h.step = HandshakeStep::Requesting;
  s.transport.async_write(asio::buffer(h.request_bytes), step_done(self));
  return HandshakePending{};
}

HandshakeOutcome read_answer(const SessionPtr& self) {
  auto& h = self->handshake;
  const std::size_t had = h.answer.size();
  h.answer.resize(had + kAnswerRead);
  h.step = HandshakeStep::ReadingAnswer;
  self->transport.async_read_some(asio::buffer(h.answer.data() + had, kAnswerRead), step_done(self));
  return HandshakePending{};
}

HandshakeOutcome take_answer(const SessionPtr& self, std::size_t bytes) {
  auto& h = self->handshake;
  h.answer.resize(h.answer.size() - kAnswerRead + bytes);
  auto answer = read_upgrade_answer(h.answer, h.key);
  if (std::holds_alternative<AnswerIncomplete>(answer)) return read_answer(self);
  if (auto* refused = std::get_if<AnswerRefused>(&answer)) {
    const unsigned status = refused->status;
    return HandshakeFailed{
        "STT relay handshake failed: HTTP " + std::to_string(status) + " " + std::string(http_reason_phrase(status)),
        status == 401 || status == 403};
  }
  if (auto* broken = std::get_if<AnswerBroken>(&answer)) return connect_failed(broken->problem);
  // Frames the server sent right behind its answer are already here.
  const auto* data = reinterpret_cast<const std::uint8_t*>(h.answer.data());
  Upgraded upgraded{{data + std::get<AnswerAccepted>(answer).size, data + h.answer.size()}};
  h = {};
  return upgraded;
}

}  // namespace

HandshakeOutcome start_handshake(const SessionPtr& self, asio::thread_pool& blocking) {
  auto& s = *self;
  const auto& url = s.request.url;
  const bool secure = url.scheme == "wss";
  if (!secure && url.scheme != "ws") return connect_failed("unsupported URL scheme `" + url.scheme + "`");
  if (secure) {
    auto& context = s.handshake.tls_context.emplace(ssl::context::tls_client);
    if (add_trusted_roots(SSL_CTX_get_cert_store(context.native_handle())) == 0)
      return connect_failed("no trusted root certificates found");
    context.set_verify_mode(ssl::verify_peer);
  }
  asio::post(blocking, [self, host = url.host, port = url.port.value_or(secure ? 443 : 80)] {
    auto resolved = std::make_shared<Resolved>(resolve_host(host, port));
    asio::post(self->strand, [self, resolved] { transition(self, std::move(*resolved)); });
  });
  return HandshakePending{};
}

HandshakeOutcome host_resolved(const SessionPtr& self, const Resolved& resolved) {
  if (!resolved.error.empty()) return connect_failed(resolved.error);
  auto& s = *self;
  s.handshake.step = HandshakeStep::Connecting;
  asio::async_connect(s.transport.tcp(), resolved.endpoints,
                      asio::bind_executor(s.strand, [self](const error_code& ec, const tcp::endpoint&) {
                        transition(self, HandshakeIo{ec});
                      }));
  return HandshakePending{};
}

HandshakeOutcome continue_handshake(const SessionPtr& self, const HandshakeIo& io) {
  auto& s = *self;
  auto& h = s.handshake;
  switch (h.step) {
    case HandshakeStep::Connecting: {
      if (io.ec) return connect_failed(io.ec.message());
      if (!h.tls_context) return write_request(self);
      auto& tls = s.transport.add_tls(std::move(*h.tls_context));
      h.tls_context.reset();
      if (!set_up_peer_check(tls.native_handle(), s.request.url))
        return connect_failed("cannot check the certificate against `" + s.request.url.host + "`");
      h.step = HandshakeStep::Securing;
      tls.async_handshake(ssl::stream_base::client, asio::bind_executor(s.strand, [self](const error_code& ec) {
                            transition(self, HandshakeIo{ec});
                          }));
      return HandshakePending{};
    }
    case HandshakeStep::Securing:
      if (io.ec) return connect_failed(describe_tls_failure(s.transport, io.ec));
      return write_request(self);
    case HandshakeStep::Requesting:
      if (io.ec) return connect_failed(io.ec.message());
      return read_answer(self);
    case HandshakeStep::ReadingAnswer:
      if (io.ec)
        return connect_failed(io.ec == asio::error::eof ? "connection closed during the upgrade" : io.ec.message());
      return take_answer(self, io.bytes);
  }
  return HandshakePending{};
}

}  // namespace quenzar::relay
