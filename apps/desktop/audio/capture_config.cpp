// Strict decoding of audio_start's argument: every key's type checked, absent keys given their defaults.
#include "apps/desktop/audio/capture_config.hpp"

#include "platform/base/strict_json.hpp"

#include <fmt/format.h>

#include <limits>

namespace quenzar::audio {

namespace {

using json = nlohmann::json;

// Fills a CaptureConfig from JSON and stops at the first problem. The take helpers return an error
// or nothing, and write their output only for a value of the right type, so an absent key leaves
// the struct's default in place. The order of the calls decides which error is reported when
// several keys are bad. The text entry point parses first and then hands the value to the same
// decoder.
Error wrong_type(std::string_view key, std::string_view expected) {
  return Error(fmt::format("invalid type for field `{}`: expected {}", key, expected));
}

// Null is refused as a wrong type even when the key is not required; an empty string is accepted.
std::optional<Error> take_text(const json& obj, const char* key, std::string& out, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return Error(fmt::format("missing field `{}`", key));
    return std::nullopt;
  }
  if (!it->is_string()) return wrong_type(key, "a string");
  out = it->get<std::string>();
  return std::nullopt;
}

std::optional<Error> take_optional_text(const json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  // Null counts as absent, so `out` keeps what it held.
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return wrong_type(key, "a string or null");
  out = it->get<std::string>();
  return std::nullopt;
}

// An absent key leaves the caller's value, so `diarize` stays true and `room_speakers` false; null
// is refused.
std::optional<Error> take_bool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (!it->is_boolean()) return wrong_type(key, "a boolean");
  out = it->get<bool>();
  return std::nullopt;
}

}  // namespace

Result<CaptureConfig> decode_capture_config(const json& value) {
  if (!value.is_object()) return Error("invalid type: expected a capture configuration object");
  CaptureConfig c;
  std::optional<Error> e;
  if ((e = take_text(value, "server_url", c.server_url, true))) return *e;
  if ((e = take_text(value, "auth_token", c.auth_token, true))) return *e;
  if ((e = take_text(value, "session_id", c.session_id, true))) return *e;
  if ((e = take_optional_text(value, "mic_device", c.mic_device))) return *e;
  if ((e = take_optional_text(value, "record_output_path", c.record_output_path))) return *e;
  if ((e = take_optional_text(value, "language", c.language))) return *e;
  if ((e = take_optional_text(value, "model", c.model))) return *e;
  if ((e = take_optional_text(value, "title", c.title))) return *e;
  if (auto it = value.find("speaker_count"); it != value.end() && !it->is_null()) {
    // Negative and fractional numbers are refused, and the range is checked before the cast:
    // 4294967295 passes, while 4294967296 would be cut to 0.
    if (!it->is_number_integer() || (it->is_number_integer() && !it->is_number_unsigned()) ||
        it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return wrong_type("speaker_count", "an unsigned 32-bit integer or null");
    c.speaker_count = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  if ((e = take_bool(value, "room_speakers", c.room_speakers))) return *e;
  if ((e = take_bool(value, "diarize", c.diarize))) return *e;
  if ((e = take_optional_text(value, "diarize_model", c.diarize_model))) return *e;
  if (auto it = value.find("keyterm"); it != value.end()) {
    // Unlike the optional texts, null is refused here; an absent key and an empty array both give
    // an empty list.
    if (!it->is_array()) return wrong_type("keyterm", "an array of strings");
    for (const auto& item : *it) {
      // One bad item fails the whole decode; the items already added go away with the local `c`.
      if (!item.is_string()) return wrong_type("keyterm", "an array of strings");
      c.keyterm.push_back(item.get<std::string>());
    }
  }
  if ((e = take_optional_text(value, "provider_config", c.provider_config))) return *e;
  if ((e = take_optional_text(value, "meeting_url", c.meeting_url))) return *e;
  return c;
}

Result<CaptureConfig> decode_capture_config_text(std::string_view text) {
  auto parsed = base::parse_json_rejecting_duplicates(text);
  // A parse failure is returned with its own message, before any field is looked at.
  if (!parsed.value) return Error(std::move(parsed.error));
  return decode_capture_config(*parsed.value);
}

}  // namespace quenzar::audio
