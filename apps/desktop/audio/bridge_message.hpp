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

// The relay's messages are the page's events where the two agree field for field; only the
// transcript messages differ: they carry the relay's channel (in `source`) and speaker numbers,
// which become the event's source and speaker label.
namespace bm {
using Interim = LiveFragment<std::uint8_t, std::uint8_t>;
using Final = ConfirmedFragment<std::uint8_t, std::uint8_t>;
struct UtteranceEnd {
  std::uint8_t channel = 0;
};
}  // namespace bm

using BridgeMessage =
    std::variant<ev::Started, ev::Stopped, ev::Levels, bm::Interim, bm::Final, ev::Warning, ev::ProviderError,
                 ev::ProviderWarning, ev::RecordingSaved, bm::UtteranceEnd, ev::LoopbackFailed, ev::MeetingCreated>;

// Strict: an unknown or repeated key named `kind`, a missing field or a value of the wrong type
// makes the whole message undecodable. Keys that are not fields of the kind are ignored.
Result<BridgeMessage> decode_bridge_message(std::string_view text);

// "mic:<n>" (n = 0 without a speaker) for channel 0; "loop:<n>" or none for other channels.
std::optional<std::string> speaker_label(std::uint8_t channel, std::optional<std::uint8_t> speaker);

AudioEvent bridge_to_event(const BridgeMessage& message);

// The meeting-log line a relayed event leaves (transcript fragments with text, recorded notes).
std::optional<std::string> relay_log_line(const AudioEvent& event);

}  // namespace quenzar::audio
