#pragma once
// The argument of audio_start: what one capture should do and where it streams.
#include "platform/base/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenzar::audio {

struct CaptureConfig {
  std::string server_url;
  std::string auth_token;
  std::string session_id;
  std::optional<std::string> mic_device;
  std::optional<std::string> record_output_path;
  std::optional<std::string> language;
  std::optional<std::string> model;
  std::optional<std::string> title;
  std::optional<std::uint32_t> speaker_count;
  bool room_speakers = false;
  bool diarize = true;
  std::optional<std::string> diarize_model;
  std::vector<std::string> keyterm;
  std::optional<std::string> provider_config;  // a JSON document carried as text
  std::optional<std::string> meeting_url;
};

// Strict decoding of an already parsed value (a repeated key cannot be seen any more here).
Result<CaptureConfig> decode_capture_config(const nlohmann::json& value);
// Strict decoding of JSON text, refusing repeated keys with "duplicate field `<key>`".
Result<CaptureConfig> decode_capture_config_text(std::string_view text);

}  // namespace quenzar::audio
