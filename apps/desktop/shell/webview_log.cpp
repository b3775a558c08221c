// Decodes the page's "hud:log" payloads (an object or its JSON text) and writes them to the log at
// their level.
#include "apps/desktop/shell/webview_log.hpp"

#include "apps/desktop/shell/log_setup.hpp"
#include "platform/base/strict_json.hpp"

namespace quenzar::shell {

// Both accepted shapes are reduced to two pointers into value, so one type check serves them both.
// The pointers are borrowed; the returned Payload holds copies and may outlive value.
std::optional<Payload> decode_webview_log_value(const nlohmann::json& value) {
  const nlohmann::json *level = nullptr, *message = nullptr;
  if (value.is_object()) {
    auto l = value.find("level"), m = value.find("message");
    if (l == value.end() || m == value.end()) return std::nullopt;
    level = &*l;
    message = &*m;
  } else if (value.is_array() && value.size() == 2) {
    level = &value[0];
    message = &value[1];
  } else {
    return std::nullopt;
  }
  // Nothing is converted: a level of 1 or a null message refuses the payload here, before
  // get<std::string>() could throw on it.
  if (!level->is_string() || !message->is_string()) return std::nullopt;
  return Payload{level->get<std::string>(), message->get<std::string>()};
}

std::optional<Payload> decode_webview_log_text(std::string_view text) {
  // Only the payload's own members matter; ignored members may hold anything.
  auto parsed = base::parse_json_rejecting_duplicates(text, base::DuplicateKeys::TopLevelOnly);
  // Malformed text, empty text and a repeated top-level member all end here without a value.
  if (!parsed.value) return std::nullopt;
  return decode_webview_log_value(*parsed.value);
}

log::Level webview_log_level(std::string_view level) {
  if (level == "error") return log::Level::Error;
  if (level == "warn") return log::Level::Warn;
  if (level == "info") return log::Level::Info;
  return log::Level::Debug;
}

void on_webview_log(const nlohmann::json& payload) {
  // Text is unwrapped once only. If it parses to another JSON string, such as "error" in quotes,
  // decode_webview_log_value refuses it, being neither object nor array.
  auto decoded = payload.is_string() ? decode_webview_log_text(payload.get_ref<const std::string&>())
                                     : decode_webview_log_value(payload);
  if (!decoded) return;
  auto level = webview_log_level(decoded->level);
  if (log::enabled(level, kWebviewTarget)) log::write(level, kWebviewTarget, decoded->message);
}

}  // namespace quenzar::shell
