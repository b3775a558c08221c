#pragma once
// One text message of the speech relay service, and how it becomes an event.
#include "apps/desktop/audio/audio_event.hpp"
#include "platform/base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quenzar::audio {

namespace bm {
struct Started {};
struct Stopped {
  std::optional<std::string> reason;
};
struct Levels {
  float mic_db = 0;
  float loopback_db = 0;
};
struct Interim {
  std::string text;
  std::uint8_t channel = 0;
  std::optional<std::uint8_t> speaker;
  float confidence = 0;
  std::uint64_t start_ms = 0;
};
struct Final {
  std::string text;
  std::uint8_t channel = 0;
  std::optional<std::uint8_t> speaker;
  float confidence = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::optional<std::string> translated_text;
};
struct Warning {
  std::string message;
};
struct ProviderError {
  std::optional<std::string> error_type;
  std::optional<std::string> reason;
};
struct ProviderWarning {
  std::optional<std::string> warning_type;
  std::optional<std::string> reason;
};
struct RecordingSaved {
  std::string path;
};
struct UtteranceEnd {
  std::uint8_t channel = 0;
};
struct LoopbackFailed {
  std::string message;
};
struct MeetingCreated {
  std::string meeting_id;
};
}  // namespace bm

using BridgeMessage =
    std::variant<bm::Started, bm::Stopped, bm::Levels, bm::Interim, bm::Final, bm::Warning, bm::ProviderError,
                 bm::ProviderWarning, bm::RecordingSaved, bm::UtteranceEnd, bm::LoopbackFailed, bm::MeetingCreated>;

// Strict: an unknown or repeated key named `kind`, a missing field or a value of the wrong type
// makes the whole message undecodable. Keys that are not fields of the kind are ignored.
Result<BridgeMessage> decode_bridge_message(std::string_view text);

// "mic:<n>" (n = 0 without a speaker) for channel 0; "loop:<n>" or none for other channels.
std::optional<std::string> speaker_label(std::uint8_t channel, std::optional<std::uint8_t> speaker);

AudioEvent bridge_to_event(const BridgeMessage& message);

// The meeting-log line a relayed event leaves (transcript fragments with text, recorded notes).
std::optional<std::string> relay_log_line(const AudioEvent& event);

}  // namespace quenzar::audio
