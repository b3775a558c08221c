// Parses a relay URL, writes the upgrade request once its header values have passed their checks,
// and names HTTP statuses for error texts.
#include "stt_relay/relay_request.hpp"

#include "platform/wire/ws_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

namespace quenzar::relay {

std::variant<RelayUrl, UrlError> parse_relay_url(std::string_view url) {
  auto parsed = wire::parse_ws_url(url);
  if (auto* e = std::get_if<wire::UrlError>(&parsed)) return UrlError{e->description};
  // A reference, so that the strings can be moved out of the parsed result rather than copied.
  auto& w = std::get<wire::WsUrl>(parsed);
  RelayUrl out;
  out.scheme = std::move(w.scheme);
  out.host = std::move(w.host);
  // Decides how set_up_peer_check() treats the certificate: matched against an address, or against
  // a name that is also sent as the server name.
  out.host_is_ip_literal = w.host_kind != wire::HostKind::Name;
  // Stays empty when the parser gives no port; start_handshake() then takes 443 for wss and 80 for
  // ws.
  out.port = w.port;
  out.host_header = std::move(w.host_header);
  out.target = std::move(w.target);
  return out;
}

// The wider of the two checks, applied while the request is built. Byte 0xE9 passes here but not
// in header_value_writable(), so a token holding it fails only once the connection is up, as a
// non-fatal connect failure.
bool header_value_acceptable(std::string_view value) { return wire::header_value_acceptable(value); }

bool header_value_writable(std::string_view value) { return wire::header_value_writable(value); }

std::variant<RelayRequest, RequestRejected> build_relay_request(std::string_view url, std::string_view token,
                                                                const std::optional<std::string>& session_id) {
  // Either rejection below reaches prepare(), which reports its message unchanged as a fatal error
  // before any look-up starts.
  auto parsed = parse_relay_url(url);
  if (auto* error = std::get_if<UrlError>(&parsed))
    return RequestRejected{"invalid STT relay URL: " + error->description};
  RelayRequest request{std::move(std::get<RelayUrl>(parsed)), {}};

  std::string authorization = "Bearer " + std::string(token);
  // The check must precede storing the value: a CR or LF in the token would end this header line
  // and let the token add lines of its own.
  if (!header_value_acceptable(authorization))
    return RequestRejected{"invalid bearer token: failed to parse header value"};
  request.extra_headers.emplace_back("Authorization", std::move(authorization));

  // A session id that could split the request is left out rather than failing the session.
  if (session_id && header_value_acceptable(*session_id))
    request.extra_headers.emplace_back("X-Quenzar-Session", *session_id);
  return request;
}

addon::Checked write_upgrade_request(const RelayRequest& request, std::string_view key_base64, std::string& out) {
  // All values are checked before `out` is touched, so on failure it keeps what it held. Names are
  // not checked; build_relay_request() uses only literals for them.
  for (const auto& [name, value] : request.extra_headers)
    if (!header_value_writable(value)) return std::string("a header value holds bytes that cannot be written");
  out.clear();
  // Only a starting size; a long token or target makes the string grow.
  out.reserve(256);
  out += "GET " + request.url.target + " HTTP/1.1\r\n";
  // Taken from the form without user information, so a name or password in the URL is not sent
  // here.
  out += "Host: " + request.url.host_header + "\r\n";
  // No extension or subprotocol is offered, which is why check_upgrade_response() refuses an
  // answer that names one.
  out += "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
  // Must be the same text that read_upgrade_answer() gets later, or the accept value will not
  // match.
  out += "Sec-WebSocket-Key: " + std::string(key_base64) + "\r\n";
  for (const auto& [name, value] : request.extra_headers) out += name + ": " + value + "\r\n";
  // The blank line ends the header. Without it the server would go on waiting for more lines.
  out += "\r\n";
  return addon::Unit{};
}

}  // namespace quenzar::relay

namespace quenzar::relay {

// Gives the phrase for the number alone; whatever wording the server sent is not used. A refusal
// with 404 thus reads "HTTP 404 Not Found". The views point to literals and stay valid for the
// whole run.
std::string_view http_reason_phrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    // This status and 403 are the two that take_answer() reports as fatal.
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Also takes the gaps in the list, such as 306 or 599. The number stands in front of this text
    // in the error message, so an unlisted status can still be told.
    default:
      return "<unknown status code>";
  }
}

}  // namespace quenzar::relay
