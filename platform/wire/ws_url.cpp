// Parses ws and wss URLs under the clients' rules (scheme, host kind, port, path and query
// characters), and the byte rules for header values.
#include "platform/wire/ws_url.hpp"

#include <algorithm>
#include <cstdio>

#include <arpa/inet.h>

namespace quenzar::wire {

namespace {

// Plain ASCII ranges, so the answer does not depend on the locale, and bytes above 0x7F fall
// outside every set built from these helpers. "%" is in none of the sets: check_chars handles
// escapes itself.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

bool userinfo_char(char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; }
// No ":" here, unlike in user information: the port is split off at the last colon, so with
// character checks on "a:b:80" leaves the host "a:b" and is refused.
bool reg_name_char(char c) { return is_unreserved(c) || is_sub_delim(c); }
bool path_char(char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/'; }
bool query_char(char c) { return path_char(c) || c == '?'; }

// Every byte is `allowed` or starts a well-formed percent escape.
std::optional<UrlError> check_chars(std::string_view text, std::string_view part, bool (*allowed)(char)) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside this part: "%41" has size 3 and passes at i = 0 (2 < 3), while
      // "%4" has size 2 and is refused before text[2] is read.
      if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2]))
        return UrlError{UrlFault::BadCharacter, "bad percent escape in " + std::string(part)};
      // Skips the two digits; the loop's own step moves past them to the next character.
      i += 2;
      continue;
    }
    if (!allowed(c)) {
      char hex[8];
      // Without the cast through unsigned char, a signed char such as 0xC3 would be sign-extended
      // and print as more than two digits.
      std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
      return UrlError{UrlFault::BadCharacter, "invalid character " + std::string(hex) + " in " + std::string(part)};
    }
  }
  return std::nullopt;
}

UrlError fail(UrlFault fault, std::string description) { return UrlError{fault, std::move(description)}; }

}  // namespace

// Copies the view because inet_pton needs a terminated string. Text that neither call accepts, the
// empty string included, is a Name.
HostKind host_kind_of(std::string_view host) {
  const std::string text(host);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return HostKind::Ipv6;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return HostKind::Ipv4;
  return HostKind::Name;
}

std::variant<WsUrl, UrlError> parse_ws_url(std::string_view url, UrlRules rules) {
  // A control character or a space would end the request line or start a header of its own. The
  // grammar's checks catch them part by part; without those, refuse them here.
  if (!rules.check_characters)
    for (unsigned char c : url)
      if (c <= 0x20 || c == 0x7F) return fail(UrlFault::BadByte, "invalid URL character");
  // A colon further on also counts: "/ws" has none and gives NoScheme, but "/a:b" yields the
  // scheme "/a" and gives BadScheme.
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail(UrlFault::NoScheme, "relative URL without a scheme");
  std::string_view scheme = url.substr(0, colon);
  // scheme[0] exists because a colon at position 0 was refused above. Only the form of the scheme
  // is checked here.
  if (!is_alpha(scheme[0]) || !std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
      }))
    return fail(UrlFault::BadScheme, "invalid scheme");
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return fail(UrlFault::NoAuthority, "missing authority");
  rest.remove_prefix(2);

  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  // substr with npos as its start would throw, so a URL that ends with its authority gets an empty
  // rest.
  std::string_view after = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The fragment is cut before the query is looked for; otherwise the "?" in "/a#b?c" would be
  // taken for the start of a query.
  if (auto hash = after.find('#'); hash != std::string_view::npos) {
    if (!rules.allow_fragment) return fail(UrlFault::Fragment, "a fragment is not allowed");
    after = after.substr(0, hash);
  }
  auto query_start = after.find('?');
  std::string_view path = after.substr(0, query_start);
  std::string_view query = query_start == std::string_view::npos ? std::string_view() : after.substr(query_start + 1);
  if (rules.check_characters) {
    if (auto bad = check_chars(path, "path", path_char)) return *bad;
    if (auto bad = check_chars(query, "query", query_char)) return *bad;
  }

  WsUrl out;
  out.scheme = std::string(scheme);
  std::string_view host_port = authority;
  // The last "@" ends the user information, so "a@b@h" has the host "h" under the lenient rules;
  // the strict ones refuse the "@" left in "a@b".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (rules.check_characters)
      if (auto bad = check_chars(authority.substr(0, at), "user information", userinfo_char)) return *bad;
    host_port = authority.substr(at + 1);
  }
  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  // Brackets are handled first because the address itself contains colons. For "[::1]:9" the
  // closing bracket is at 4, the host is "::1", the tail ":9" and the port text "9".
  if (!host_port.empty() && host_port.front() == '[') {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) return fail(UrlFault::UnterminatedIpv6, "unterminated IPv6 address");
    host = host_port.substr(1, close - 1);
    std::string_view tail = host_port.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return fail(UrlFault::AfterIpv6, "invalid character after IPv6 address");
      has_port = true;
      port_text = tail.substr(1);
    }
    if (host_kind_of(host) != HostKind::Ipv6) return fail(UrlFault::BadIpv6, "invalid IPv6 address");
    out.host_kind = HostKind::Ipv6;
  } else {
    auto port_colon = host_port.rfind(':');
    host = host_port.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      has_port = true;
      port_text = host_port.substr(port_colon + 1);
    }
    if (rules.check_characters)
      if (auto bad = check_chars(host, "host", reg_name_char)) return *bad;
    // IPv6 is reported only for bracketed hosts. Under the lenient rules "1::2:80" splits into
    // "1::2" and port 80, and that host counts as a Name.
    out.host_kind = host_kind_of(host) == HostKind::Ipv4 ? HostKind::Ipv4 : HostKind::Name;
  }
  if (host.empty()) return fail(UrlFault::EmptyHost, "empty host");
  // A colon with nothing after it, as in "h:", is accepted and leaves `port` unset.
  if (has_port && !port_text.empty()) {
    // At most five digits reach stoul, so it can neither throw nor overflow; 65536 to 99999 are
    // caught by the range check after it. Leading zeros count towards the length: "00080" is port
    // 80, "000080" is refused.
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), is_digit))
      return fail(UrlFault::BadPort, "invalid port");
    unsigned long value = std::stoul(std::string(port_text));
    if (value > 65535) return fail(UrlFault::BadPort, "invalid port");
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host = std::string(host);
  // Taken from the text as written, so it keeps the brackets and the port that `host` lacks.
  out.host_header = std::string(host_port);
  out.target = std::string(path.empty() ? "/" : path);
  // Asks whether there was a "?", not whether the query is empty, so "/p?" keeps its question
  // mark.
  if (query_start != std::string_view::npos) out.target += "?" + std::string(query);
  return out;
}

bool header_value_acceptable(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // As a signed char, a byte above 0x7F would be negative and fail the 0x20 comparison. An empty
    // value passes.
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

// Narrower than header_value_acceptable: whatever passes here passes there too, but a value with
// bytes from 0x80 up passes only there.
bool header_value_writable(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

}  // namespace quenzar::wire
