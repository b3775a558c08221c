#include "relay_request.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

namespace quenzar::relay {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Checks that every byte is `allowed` or starts a well-formed percent escape.
std::optional<std::string> check_chars(std::string_view text, std::string_view part, bool (*allowed)(char)) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2]))
        return "bad percent escape in " + std::string(part);
      i += 2;
      continue;
    }
    if (!allowed(c)) {
      unsigned byte = static_cast<unsigned char>(c);
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", byte);
      return "invalid character " + std::string(hex) + " in " + std::string(part);
    }
  }
  return std::nullopt;
}

bool userinfo_char(char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; }
bool reg_name_char(char c) { return is_unreserved(c) || is_sub_delim(c); }
bool path_char(char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/'; }
bool query_char(char c) { return path_char(c) || c == '?'; }

// Only the standard spellings are addresses: an IPv6 address in brackets, an IPv4 dotted quad. Other
// numeric forms ("127.1", "2130706433", "0x7f.1") are names, and the certificate is checked against
// them as names, whatever the resolver makes of them.
bool is_ipv6_address(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}
bool is_ipv4_dotted_quad(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

std::variant<RelayUrl, UrlError> parse_relay_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return UrlError{"relative URL without a scheme"};
  std::string_view scheme = url.substr(0, colon);
  if (!is_alpha(scheme[0]) ||
      !std::all_of(scheme.begin(), scheme.end(),
                   [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }))
    return UrlError{"invalid scheme"};
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return UrlError{"missing authority"};
  rest.remove_prefix(2);

  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (after.find('#') != std::string_view::npos) return UrlError{"a fragment is not allowed"};
  auto query_start = after.find('?');
  std::string_view path = after.substr(0, query_start);
  std::string_view query = query_start == std::string_view::npos ? std::string_view() : after.substr(query_start + 1);
  if (auto bad = check_chars(path, "path", path_char)) return UrlError{*bad};
  if (auto bad = check_chars(query, "query", query_char)) return UrlError{*bad};

  RelayUrl out;
  out.scheme = std::string(scheme);
  std::string_view host_port = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (auto bad = check_chars(authority.substr(0, at), "user information", userinfo_char)) return UrlError{*bad};
    host_port = authority.substr(at + 1);
  }
  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (!host_port.empty() && host_port.front() == '[') {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) return UrlError{"unterminated IPv6 address"};
    host = host_port.substr(1, close - 1);
    std::string_view tail = host_port.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return UrlError{"invalid character after IPv6 address"};
      has_port = true;
      port_text = tail.substr(1);
    }
    if (!is_ipv6_address(std::string(host))) return UrlError{"invalid IPv6 address"};
    out.host_is_ip_literal = true;
  } else {
    auto port_colon = host_port.rfind(':');
    host = host_port.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      has_port = true;
      port_text = host_port.substr(port_colon + 1);
    }
    if (auto bad = check_chars(host, "host", reg_name_char)) return UrlError{*bad};
    out.host_is_ip_literal = is_ipv4_dotted_quad(std::string(host));
  }
  if (host.empty()) return UrlError{"empty host"};
  if (has_port && !port_text.empty()) {
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), is_digit))
      return UrlError{"invalid port"};
    unsigned long value = std::stoul(std::string(port_text));
    if (value > 65535) return UrlError{"invalid port"};
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host = std::string(host);
  out.host_header = std::string(host_port);
  out.target = std::string(path.empty() ? "/" : path);
  if (query_start != std::string_view::npos) out.target += "?" + std::string(query);
  return out;
}

bool header_value_acceptable(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

bool header_value_writable(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::variant<RelayRequest, RequestRejected> build_relay_request(std::string_view url, std::string_view token,
                                                                const std::optional<std::string>& session_id) {
  auto parsed = parse_relay_url(url);
  if (auto* error = std::get_if<UrlError>(&parsed))
    return RequestRejected{"invalid STT relay URL: " + error->description};
  RelayRequest request{std::move(std::get<RelayUrl>(parsed)), {}};

  std::string authorization = "Bearer " + std::string(token);
  if (!header_value_acceptable(authorization))
    return RequestRejected{"invalid bearer token: failed to parse header value"};
  request.extra_headers.emplace_back("Authorization", std::move(authorization));

  // A session id that could split the request is left out rather than failing the session.
  if (session_id && header_value_acceptable(*session_id))
    request.extra_headers.emplace_back("X-Quenzar-Session", *session_id);
  return request;
}

std::optional<std::string> write_upgrade_request(const RelayRequest& request, std::string_view key_base64) {
  for (const auto& [name, value] : request.extra_headers)
    if (!header_value_writable(value)) return std::nullopt;
  std::string out;
  out.reserve(256);
  out += "GET " + request.url.target + " HTTP/1.1\r\n";
  out += "Host: " + request.url.host_header + "\r\n";
  out += "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
  out += "Sec-WebSocket-Key: " + std::string(key_base64) + "\r\n";
  for (const auto& [name, value] : request.extra_headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace quenzar::relay

namespace quenzar::relay {

std::string_view http_reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace quenzar::relay
