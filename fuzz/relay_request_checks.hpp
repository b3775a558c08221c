#pragma once
// The properties of the program's relay upgrade request, shared by the targets that reach it (the
// request fields themselves, and the capture configuration that carries them). No state.
#include "fuzz/check.hpp"

#include "apps/desktop/audio/relay_request.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quenzar::fuzz {

// Strict percent decoding: nothing when an escape is malformed.
inline std::optional<std::string> percent_decoded(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int h = hex(text[i + 1]), l = hex(text[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return out;
}

// Bytes that would end the request line or a header line, or start one of their own.
inline bool splits_request(std::string_view text, bool space_too) {
  for (unsigned char c : text)
    if (c == 0x7F || (c < 0x20 && c != '\t') || (space_too && (c == ' ' || c == '\t'))) return true;
  return false;
}

// An accepted request writes no byte that could change the request's lines, and its query carries
// every configured value so that decoding gives the value back.
inline void check_relay_request(const audio::CaptureConfig& c, std::string_view token,
                                const Result<audio::RelayRequest>& r) {
  if (!r) {
    FUZZ_CHECK(!r.error().message().empty(), "a refused request without a reason");
    return;
  }
  FUZZ_CHECK(!audio::is_blank(token), "a blank token was accepted");
  FUZZ_CHECK(!splits_request(r->upgrade.target, true), "the request target {:?} could split the request",
             r->upgrade.target);
  FUZZ_CHECK(!splits_request(r->upgrade.host_header, true), "the Host value {:?} could split the request",
             r->upgrade.host_header);
  FUZZ_CHECK(!r->upgrade.host.empty(), "an empty host was accepted");
  for (const auto& [name, value] : r->upgrade.headers)
    FUZZ_CHECK(!splits_request(value, false), "header {} value {:?} could split the request", name, value);
  FUZZ_CHECK(r->upgrade.headers.size() == 2 && r->upgrade.headers[0].second == "Bearer " + std::string(token) &&
                 r->upgrade.headers[1].second == c.session_id,
             "the headers do not carry the token and the session");

  FUZZ_CHECK(r->url.starts_with(c.server_url) && r->url.size() > c.server_url.size(), "the URL lost its base");
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view query(r->url);
  query.remove_prefix(c.server_url.size() + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto param = query.substr(0, amp);
    const auto eq = param.find('=');
    FUZZ_CHECK(eq != std::string_view::npos, "query parameter {:?} without a value", std::string(param));
    auto value = percent_decoded(param.substr(eq + 1));
    FUZZ_CHECK(value.has_value(), "query value {:?} is not percent-encoded", std::string(param));
    params.emplace_back(std::string(param.substr(0, eq)), std::move(*value));
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
  }
  const auto expect = [&](const char* name, const std::optional<std::string>& v) {
    if (!v || v->empty()) return;
    bool found = false;
    for (const auto& [n, value] : params) found = found || (n == name && value == *v);
    FUZZ_CHECK(found, "query parameter {} does not give back {:?}", name, *v);
  };
  expect("language", c.language);
  expect("model", c.model);
  expect("title", c.title);
  expect("diarize_model", c.diarize_model);
  expect("provider_config", c.provider_config);
  expect("meetingUrl", c.meeting_url);
  std::vector<std::string> keyterms;
  for (const auto& [n, value] : params)
    if (n == "keyterm") keyterms.push_back(value);
  FUZZ_CHECK(keyterms == c.keyterm, "the key terms did not come through in order");
}

}  // namespace quenzar::fuzz
