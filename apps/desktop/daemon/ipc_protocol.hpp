#pragma once
// The daemon's local WebSocket IPC as bytes and texts: the messages (compact JSON, members in
// byte order), the health check's fixed upgrade request and its masked auth frame, and how the
// daemon's state frame names its version. Pure functions; no errors beyond the values returned.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quenzar::daemon {

inline constexpr std::uint16_t kFirstIpcPort = 8769;
inline constexpr std::uint16_t kSecondIpcPort = 8779;

// Compact JSON with the members sorted by key; text that is not UTF-8 is replaced, never thrown.
std::string daemon_message_text(const nlohmann::json& message);

// {"token":"<token>","type":"auth"}: the first message on every connection.
std::string auth_message(std::string_view token);
nlohmann::json logout_message();
nlohmann::json oauth_callback_message(std::string url);

// The health check's upgrade request: a fixed key (the sample nonce of RFC 6455), version 13.
std::string health_upgrade_request(std::uint16_t port);

// True when the response begins "HTTP/1.1 101" or "HTTP/1.0 101".
bool is_switching_protocols(std::string_view response);

// One final text frame of `payload`, masked with the fixed key 11 22 33 44; lengths from 126 take
// the 16-bit form, from 65,536 the 64-bit form.
std::string masked_text_frame(std::string_view payload);

struct StateFrame {
  bool is_state = false;               // a text frame holding "type":"app:state"
  std::optional<std::string> version;  // the text after "version":" up to the next quote
};
StateFrame read_state_frame(int opcode, std::string_view payload);

}  // namespace quenzar::daemon
