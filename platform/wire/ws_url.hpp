#pragma once
// The checks both relay clients (the program's and the addon's) put a WebSocket URL and its header
// values through before any byte goes out: one parser for the URL, one rule for header bytes.
// Errors: a fault kind (each client words it its own way) and a description. Pure functions; the
// library needs nothing but the C++ library and the C library's inet_pton.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quenzar::wire {

enum class HostKind { Name, Ipv4, Ipv6 };

struct WsUrl {
  std::string scheme;  // as written
  std::string host;    // without the brackets of an IPv6 address
  HostKind host_kind = HostKind::Name;
  std::optional<std::uint16_t> port;
  std::string host_header;  // the authority without user information
  std::string target;       // path and query, "/" when the path is empty
};

enum class UrlFault {
  BadByte,  // a control character, a space or DEL anywhere
  NoScheme,
  BadScheme,
  NoAuthority,
  BadCharacter,  // a character the URL grammar does not allow in that part, or a bad escape
  Fragment,
  UnterminatedIpv6,
  AfterIpv6,
  BadIpv6,
  EmptyHost,
  BadPort,
};

struct UrlError {
  UrlFault fault;
  std::string description;  // "invalid character 0x7C in query", "empty host", ...
};

struct UrlRules {
  bool allow_fragment = false;  // true: a fragment is dropped; false: refused
  // The grammar's character sets per part; without them, only controls, spaces and DEL are refused.
  bool check_characters = true;
};

std::variant<WsUrl, UrlError> parse_ws_url(std::string_view url, UrlRules rules = {});

// Only the standard spellings are addresses: an IPv6 address (without brackets) and an IPv4 dotted
// quad. Other numeric forms ("127.1", "2130706433") are names, to be checked as names.
HostKind host_kind_of(std::string_view host);

// Bytes a header value may carry at all: tab, 0x20-0x7E and 0x80-0xFF (no control byte, no DEL).
bool header_value_acceptable(std::string_view value);
// Bytes a request writer puts on the wire: tab and 0x20-0x7E only.
bool header_value_writable(std::string_view value);

}  // namespace quenzar::wire
