#pragma once
// What the web interface learns about a capture: the payload of the "audio_event" event.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quenzar::audio {

enum class Source { Microphone, Speaker };

std::string_view source_json(Source s);   // "microphone" / "speaker"
std::string_view source_debug(Source s);  // "Microphone" / "Speaker"

// A transcript fragment as the relay sends it and as the page receives it: the same words,
// confidence and times; only where it was heard and by whom change form, from the relay's channel
// and speaker numbers (`source` holds the channel there) to the page's source and speaker label.
template <class Where, class Who>
struct LiveFragment {
  std::string text;
  Where source{};
  std::optional<Who> speaker;
  float confidence = 0;
  std::uint64_t start_ms = 0;
};
template <class Where, class Who>
struct ConfirmedFragment : LiveFragment<Where, Who> {
  std::uint64_t end_ms = 0;
  std::optional<std::string> translated_text;
};

namespace ev {
struct Started {};
struct Stopped {
  std::optional<std::string> reason;
};
struct Levels {
  float mic_db = 0;
  float loopback_db = 0;
};
using Live = LiveFragment<Source, std::string>;
using Confirmed = ConfirmedFragment<Source, std::string>;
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
struct Recorded {
  Source source = Source::Microphone;
};
struct LoopbackFailed {
  std::string message;
};
struct LoopbackRecovered {};
struct MicrophoneFailed {
  std::string message;
};
struct MicrophoneRecovered {};
struct MeetingCreated {
  std::string meeting_id;
};
struct OutputRoute {
  bool is_speakers = false;
};
}  // namespace ev

using AudioEvent =
    std::variant<ev::Started, ev::Stopped, ev::Levels, ev::Live, ev::Confirmed, ev::Warning, ev::ProviderError,
                 ev::ProviderWarning, ev::RecordingSaved, ev::Recorded, ev::LoopbackFailed, ev::LoopbackRecovered,
                 ev::MicrophoneFailed, ev::MicrophoneRecovered, ev::MeetingCreated, ev::OutputRoute>;

// Everything that produces events gets one of these; the shell wires it to the application.
// Failures to deliver are the emitter's business: producers never look at them.
using EmitEvent = std::function<void(const AudioEvent&)>;

std::string_view audio_event_kind(const AudioEvent& e);

// The exact compact JSON text: "kind" first, then the fields in order; 32-bit floats in their
// shortest round-trip form (whole numbers keep ".0"), non-finite floats as null.
std::string audio_event_json(const AudioEvent& e);
// The same, as a JSON value for the framework's emit; its members keep that order.
nlohmann::ordered_json audio_event_value(const AudioEvent& e);

// A one-line summary for the verbose log: lengths only, never transcript words.
std::string audio_event_summary(const AudioEvent& e);

// Text helpers shared with the meeting-log lines.
std::string format_f32(float v);                                     // shortest round-trip, ".0" kept
std::string debug_quote(std::string_view text);                      // "..." with backslash escapes
std::string debug_optional(const std::optional<std::string>& text);  // None / Some("...")

// Emits through the application (anything with emit(name, json)); errors are ignored.
template <class App>
void emit_audio_event(App& app, const AudioEvent& e) {
  try {
    app.emit("audio_event", audio_event_value(e));
  } catch (...) {
  }
}

}  // namespace quenzar::audio
