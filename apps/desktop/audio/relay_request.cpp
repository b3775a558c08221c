#include "apps/desktop/audio/relay_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quenzar::audio {

namespace {

bool is_unicode_space(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
    len = 1;
    return true;
  }
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) {
    len = 2;
    return true;
  }
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) {  // U+1680
    len = 3;
    return true;
  }
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    len = 3;
    return true;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) {  // U+205F
    len = 3;
    return true;
  }
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) {  // U+3000
    len = 3;
    return true;
  }
  return false;
}

// True when the text holds nothing but Unicode white space.
bool blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(s, i, len)) return false;
    i += len;
  }
  return true;
}

bool bad_header_byte(unsigned char c) { return (c < 32 && c != '\t') || c == 127; }

bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

struct ParsedUrl {
  std::string scheme, host, port, host_header, target;
};

Result<ParsedUrl> parse_url(std::string_view url) {
  // Control characters and spaces would end the request line or start a header of their own.
  for (unsigned char c : url)
    if (c <= 32 || c == 127) return Error("invalid URL character");
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return Error("relative URL without a base");
  std::string scheme(url.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
    return Error("relative URL without a base");
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  auto rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return Error("empty host");
  rest.remove_prefix(2);
  auto auth_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, auth_end);
  auto tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  ParsedUrl p;
  p.scheme = scheme;
  p.host_header = std::string(authority);
  std::string_view host = authority, port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return Error("invalid IPv6 address");
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty()) {
      if (port.front() != ':') return Error("invalid IPv6 address");
      port.remove_prefix(1);
    }
  } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  if (host.empty()) return Error("empty host");
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
      port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535))
    return Error("invalid port number");
  p.host = std::string(host);
  p.port = std::string(port);
  if (p.port.empty()) p.port = scheme == "wss" ? "443" : scheme == "ws" ? "80" : "";
  auto fragment = tail.find('#');
  tail = tail.substr(0, fragment);
  p.target = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return p;
}

}  // namespace

bool is_blank(std::string_view text) { return blank(text); }

std::string encode_query_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<RelayRequest> build_relay_request(const CaptureConfig& c, std::string_view token) {
  if (blank(token)) return Error("missing audio auth token");

  std::string url = c.server_url;
  url += c.server_url.find('?') != std::string::npos ? '&' : '?';
  url += "channels=2";
  auto add = [&](std::string_view name, std::string_view value) {
    url += '&';
    url += name;
    url += '=';
    url += value;
  };
  if (c.server_url.find("provider=deepgram") != std::string::npos) add("multichannel", "true");
  if (present(c.language)) add("language", encode_query_value(*c.language));
  if (present(c.model)) add("model", encode_query_value(*c.model));
  if (present(c.title)) add("title", encode_query_value(*c.title));
  if (present(c.diarize_model)) {
    add("diarize_model", encode_query_value(*c.diarize_model));
  } else {
    add("diarize", c.diarize ? "true" : "false");
  }
  if (c.speaker_count) add("speaker_count", std::to_string(*c.speaker_count));
  if (c.room_speakers) add("room_speakers", "true");
  for (const auto& k : c.keyterm) add("keyterm", encode_query_value(k));
  if (present(c.provider_config)) add("provider_config", encode_query_value(*c.provider_config));
  if (present(c.meeting_url)) add("meetingUrl", encode_query_value(*c.meeting_url));

  auto parsed = parse_url(url);
  if (!parsed) return parsed.error();

  RelayRequest r;
  r.url = std::move(url);
  r.upgrade.scheme = parsed->scheme;
  r.upgrade.host = parsed->host;
  r.upgrade.port = parsed->port;
  r.upgrade.host_header = parsed->host_header;
  r.upgrade.target = parsed->target;
  r.upgrade.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  r.upgrade.headers.emplace_back("X-Quenzar-Session", c.session_id);
  for (const auto& [name, value] : r.upgrade.headers)
    for (unsigned char ch : value)
      if (bad_header_byte(ch)) return Error("failed to parse header value");
  return r;
}

}  // namespace quenzar::audio
