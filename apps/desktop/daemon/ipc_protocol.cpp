// The daemon's IPC messages, the health check's upgrade request and masked auth frame, and the
// reading of the daemon's state frame.
#include "apps/desktop/daemon/ipc_protocol.hpp"

#include "platform/base/text.hpp"

#include <array>

namespace quenzar::daemon {

// The arguments ask for no indentation (-1), leave non-ASCII characters unescaped (false) and put
// U+FFFD in place of invalid UTF-8; with the default handler dump would throw on such text.
std::string daemon_message_text(const nlohmann::json& message) {
  // Objects keep their members in byte order of the keys, which is the order the daemon expects.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string auth_message(std::string_view token) {
  // The list of pairs becomes a JSON object, so the order written here does not matter: the sorted
  // output puts "token" before "type".
  return daemon_message_text({{"type", "auth"}, {"token", std::string(token)}});
}

nlohmann::json logout_message() { return {{"type", "auth:logout"}}; }

nlohmann::json oauth_callback_message(std::string url) {
  return {{"type", "auth:oauth-callback"}, {"url", std::move(url)}};
}

std::string health_upgrade_request(std::uint16_t port) {
  return "GET / HTTP/1.1\r\n"
         "Host: 127.0.0.1:" +
         std::to_string(port) +
         "\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n"
         "\r\n";
}

bool is_switching_protocols(std::string_view response) {
  return response.starts_with("HTTP/1.1 101") || response.starts_with("HTTP/1.0 101");
}

std::string masked_text_frame(std::string_view payload) {
  constexpr std::array<unsigned char, 4> kMask = {0x11, 0x22, 0x33, 0x44};
  std::string frame;
  // FIN bit plus opcode 1: the whole text message is in this one frame.
  frame.push_back(static_cast<char>(0x81));
  const std::uint64_t n = payload.size();
  // The top bit of the second byte says the frame is masked, the low seven hold the length: 5
  // bytes give 0x85.
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    // Mask bit plus the marker 126, then the length in two bytes, high byte first: 300 gives 01
    // 2C.
    frame.push_back(static_cast<char>(0xFE));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    // Mask bit plus the marker 127, then the length in eight bytes, again high byte first.
    frame.push_back(static_cast<char>(0xFF));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  for (unsigned char k : kMask) frame.push_back(static_cast<char>(k));
  // The mask index starts at the payload, not at the frame. A leading '{' (0x7B) goes out as 0x6A,
  // and byte 4 uses 0x11 again.
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame.push_back(static_cast<char>(static_cast<unsigned char>(payload[i]) ^ kMask[i % 4]));
  return frame;
}

StateFrame read_state_frame(int opcode, std::string_view payload) {
  StateFrame out;
  if (opcode != 1 || !base::is_valid_utf8(payload)) return out;
  // A plain search of the text, so it matches only the compact form without a space after the
  // colon.
  if (payload.find(R"("type":"app:state")") == std::string_view::npos) return out;
  // Set before the version is looked for: a state frame without a readable version returns
  // is_state true and an empty version, which differs from a frame of another kind.
  out.is_state = true;
  constexpr std::string_view kVersion = R"("version":")";
  auto at = payload.find(kVersion);
  if (at == std::string_view::npos) return out;
  auto from = at + kVersion.size();
  auto to = payload.find('"', from);
  if (to == std::string_view::npos) return out;
  out.version = std::string(payload.substr(from, to - from));
  return out;
}

}  // namespace quenzar::daemon
