#pragma once
// The WebSocket upgrade request that opens one relay connection.
#include "apps/desktop/audio/capture_config.hpp"
#include "platform/base/result.hpp"
#include "platform/websocket/client.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenzar::audio {

struct RelayRequest {
  std::string url;  // server_url followed by the query
  // The scheme as written in the URL, lower-cased ("ws", "wss", ...); the port explicit or the
  // scheme's default ("80"/"443"; empty for other schemes); the target "/" when the path is
  // empty; the headers Authorization and X-Quenzar-Session.
  websocket::ClientRequest upgrade;
};

// The relay socket's send buffer as asked of the kernel: about two seconds of the stream (64,000
// bytes a second) once the kernel has doubled it and taken out its own bookkeeping. Left to the
// kernel it grows to some 12 s of audio for a slow relay, where the backlog's drop-oldest rule
// cannot reach it and a reset connection loses all of it.
inline constexpr int kRelaySendBuffer = 48000;

// True when the text holds nothing but Unicode white space.
bool is_blank(std::string_view text);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (a space is "%20").
std::string encode_query_value(std::string_view text);

// Everything the request carries is checked here, before any byte reaches the network:
// "missing audio auth token", the URL parser's messages, "failed to parse header value".
Result<RelayRequest> build_relay_request(const CaptureConfig& config, std::string_view token);

}  // namespace quenzar::audio
