#pragma once
// The upgrade request of a relay session: the URL taken apart, and the header values checked before
// any byte of the request can be written.
#include "frame/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quenzar::relay {

struct RelayUrl {
  std::string scheme;               // as written
  std::string host;                 // without brackets for an IPv6 literal
  bool host_is_ip_literal = false;  // an IPv6 address in brackets or an IPv4 dotted quad
  std::optional<std::uint16_t> port;
  std::string host_header;  // the authority without user information
  std::string target;       // path and query, "/" when both are empty
};

struct UrlError {
  std::string description;
};

std::variant<RelayUrl, UrlError> parse_relay_url(std::string_view url);

// Bytes a header value may carry at all: tab, 0x20-0x7E and 0x80-0xFF.
bool header_value_acceptable(std::string_view value);

// Bytes the request writer puts on the wire: tab and 0x20-0x7E only.
bool header_value_writable(std::string_view value);

struct RelayRequest {
  RelayUrl url;
  std::vector<std::pair<std::string, std::string>> extra_headers;  // Authorization, X-Quenzar-Session
};

struct RequestRejected {
  std::string message;  // the whole text of the error event
};

// Builds the request or the fatal failure that ends the session before any network activity.
std::variant<RelayRequest, RequestRejected> build_relay_request(std::string_view url, std::string_view token,
                                                                const std::optional<std::string>& session_id);

// Writes the bytes of the opening handshake request into `out`; fails, writing nothing, when a header
// value is not writable.
addon::Checked write_upgrade_request(const RelayRequest& request, std::string_view key_base64, std::string& out);

}  // namespace quenzar::relay

namespace quenzar::relay {

// The registered reason phrase of an HTTP status code, or "<unknown status code>".
std::string_view http_reason_phrase(unsigned status);

}  // namespace quenzar::relay
