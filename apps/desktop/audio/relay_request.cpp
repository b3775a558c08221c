// Building and checking the WebSocket upgrade request of one relay connection.
#include "apps/desktop/audio/relay_request.hpp"
#include "platform/base/text.hpp"
#include "platform/wire/ws_url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quenzar::audio {

namespace {

// Matches the UTF-8 bytes directly, without decoding. The caller must pass an index inside the
// text; len is set only when the result is true.
bool is_unicode_space(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
    len = 1;
    return true;
  }
  // Reads as 0 past the end, so a sequence cut short at the end of the text matches nothing and
  // stays in bounds.
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  // U+0085 and U+00A0, both of which start with the byte C2.
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) {
    len = 2;
    return true;
  }
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) {  // U+1680
    len = 3;
    return true;
  }
  // U+2000 to U+200A, then U+2028, U+2029 and U+202F. For example, E2 80 8A is U+200A.
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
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
  // Advancing by the whole length of each space keeps the index on the start of a character. Empty
  // text never enters the loop and so counts as blank.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(s, i, len)) return false;
    i += len;
  }
  return true;
}

// An empty setting is treated like an absent one, so no parameter with an empty value is sent for
// it.
bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

struct ParsedUrl {
  std::string scheme, host, port, host_header, target;
};

// The relay URL through the check the addon's client uses too. This client drops a fragment and
// leaves the grammar's character sets to the server; its messages are the ones its callers know.
Result<ParsedUrl> parse_url(std::string_view url) {
  auto parsed = wire::parse_ws_url(url, wire::UrlRules{.allow_fragment = true, .check_characters = false});
  if (auto* e = std::get_if<wire::UrlError>(&parsed)) {
    // Several parser faults share one message here; those not listed keep the parser's own
    // description.
    switch (e->fault) {
      case wire::UrlFault::BadByte:
        return Error("invalid URL character");
      case wire::UrlFault::NoScheme:
      case wire::UrlFault::BadScheme:
        return Error("relative URL without a base");
      case wire::UrlFault::NoAuthority:
      case wire::UrlFault::EmptyHost:
        return Error("empty host");
      case wire::UrlFault::UnterminatedIpv6:
      case wire::UrlFault::AfterIpv6:
      case wire::UrlFault::BadIpv6:
        return Error("invalid IPv6 address");
      case wire::UrlFault::BadPort:
        return Error("invalid port number");
      default:
        return Error(e->description);
    }
  }
  auto& w = std::get<wire::WsUrl>(parsed);
  ParsedUrl p;
  p.scheme = w.scheme;
  // Has to come before the port is chosen: "WSS" must compare equal to "wss" to get the default
  // 443.
  std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), [](char c) { return base::ascii_lower(c); });
  p.host = std::move(w.host);
  p.host_header = std::move(w.host_header);
  p.target = std::move(w.target);
  // An explicit port wins. For a scheme other than ws and wss the port stays empty instead of
  // being an error here.
  p.port = w.port ? std::to_string(*w.port) : p.scheme == "wss" ? "443" : p.scheme == "ws" ? "80" : "";
  return p;
}

}  // namespace

bool is_blank(std::string_view text) { return blank(text); }

std::string encode_query_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up format as two hex digits. The two bytes of "é" become
  // "%C3%A9".
  for (unsigned char c : text) {
    if (base::ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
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
  // Exactly one of the two parameters is sent: a named model replaces the plain diarize flag, even
  // when that flag is false.
  if (present(c.diarize_model)) {
    add("diarize_model", encode_query_value(*c.diarize_model));
  } else {
    add("diarize", c.diarize ? "true" : "false");
  }
  if (c.speaker_count) add("speaker_count", std::to_string(*c.speaker_count));
  if (c.room_speakers) add("room_speakers", "true");
  // Each term gets its own keyterm parameter, in list order. Terms "a b" and "c" give
  // "&keyterm=a%20b&keyterm=c".
  for (const auto& k : c.keyterm) add("keyterm", encode_query_value(k));
  if (present(c.provider_config)) add("provider_config", encode_query_value(*c.provider_config));
  if (present(c.meeting_url)) add("meetingUrl", encode_query_value(*c.meeting_url));

  // Parsed only once the query is complete, because the upgrade's target is taken from this result
  // and must carry the parameters.
  auto parsed = parse_url(url);
  if (!parsed) return parsed.error();

  RelayRequest r;
  // Moving the text is fine at this point, since the parsed parts own their strings.
  r.url = std::move(url);
  r.upgrade.scheme = parsed->scheme;
  r.upgrade.host = parsed->host;
  r.upgrade.port = parsed->port;
  r.upgrade.host_header = parsed->host_header;
  r.upgrade.target = parsed->target;
  r.upgrade.whole_frames = true;  // one binary message per chunk, in one frame, as the relay reads them
  r.upgrade.send_buffer = kRelaySendBuffer;
  r.upgrade.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  r.upgrade.headers.emplace_back("X-Quenzar-Session", c.session_id);
  // Covers the token and the session id alike; the error does not say which of them was refused.
  for (const auto& [name, value] : r.upgrade.headers)
    if (!wire::header_value_acceptable(value)) return Error("failed to parse header value");
  return r;
}

}  // namespace quenzar::audio
