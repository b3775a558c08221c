#pragma once
// Log lines that the web interface sends with the event "hud:log".
#include "platform/log/log.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quenzar::shell {

struct Payload {
  std::string level;
  std::string message;
};

// {"level": text, "message": text} (other members ignored, a member given twice rejected) or
// [level, message]. Nothing when the payload does not decode.
std::optional<Payload> decode_webview_log_text(std::string_view text);
std::optional<Payload> decode_webview_log_value(const nlohmann::json& value);

// "error", "warn", "info" exactly; anything else is DEBUG.
log::Level webview_log_level(std::string_view level);

// The listener: a payload given as JSON text is decoded from that text (so a duplicated member is
// seen); a structured payload is decoded as it is. Undecodable payloads are dropped silently.
void on_webview_log(const nlohmann::json& payload);

}  // namespace quenzar::shell
