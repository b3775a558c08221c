// Decoding the relay service's text messages strictly, and the events and meeting-log lines they become.
#include "apps/desktop/audio/bridge_message.hpp"

#include "platform/base/strict_json.hpp"
#include "platform/base/overloaded.hpp"

#include <fmt/format.h>

namespace quenzar::audio {

namespace {

using json = nlohmann::json;

// Turns one JSON text from the relay into a typed message, then into an event and, for some
// events, a log line. The decoder picks the message type by `kind` and reads its members through
// Fields, which remembers the first failure while later reads carry on with placeholder values.
// That error is checked once after all branches, so a message holding placeholders is not
// returned. Fields only refers to the parsed object, which must outlive it. The event step
// replaces channel and speaker numbers with a source and a label, and the log line is built from
// the finished event.
struct Fields {
  const json& obj;
  std::optional<std::string> error;

  // Null here means the key is absent; a JSON null comes back as a pointer to a null value, which
  // the optional readers treat the same and the others refuse.
  const json* find(const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  }
  void fail(const char* key, const char* what) {
    // Later failures are ignored, so the order of the reads decides which error the sender sees.
    if (!error) error = fmt::format("field `{}`: {}", key, what);
  }
  std::string text(const char* key) {
    auto* v = find(key);
    if (!v) return fail(key, "missing"), std::string();
    if (!v->is_string()) return fail(key, "expected a string"), std::string();
    return v->get<std::string>();
  }
  std::optional<std::string> opt_text(const char* key) {
    auto* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    // The result alone looks like an absent key; only the recorded error tells a wrong type apart.
    if (!v->is_string()) return fail(key, "expected a string or null"), std::nullopt;
    return v->get<std::string>();
  }
  float number(const char* key) {
    auto* v = find(key);
    if (!v) return fail(key, "missing"), 0.0f;
    if (!v->is_number()) return fail(key, "expected a number"), 0.0f;
    // Integers are accepted too: -40 becomes -40.0f.
    return static_cast<float>(v->get<double>());
  }
  std::optional<std::uint8_t> small(const json* v, const char* key) {
    // A negative number or one with a fraction is not unsigned and fails here. The range is
    // checked on 64 bits before the cast, because 256 would otherwise wrap to 0.
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 255)
      return fail(key, "expected an integer 0-255"), std::nullopt;
    return static_cast<std::uint8_t>(v->get<std::uint64_t>());
  }
  std::uint8_t small_int(const char* key) {
    auto* v = find(key);
    if (!v) return fail(key, "missing"), 0;
    // The 0 only fills the slot, as small() has already recorded the error.
    return small(v, key).value_or(0);
  }
  std::optional<std::uint8_t> opt_small_int(const char* key) {
    auto* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return small(v, key);
  }
  std::uint64_t integer(const char* key) {
    auto* v = find(key);
    if (!v) return fail(key, "missing"), 0;
    if (!v->is_number_unsigned()) return fail(key, "expected a non-negative integer"), 0;
    return v->get<std::uint64_t>();
  }
};

// The fields an `interim` shares with a `final`, read in the order the first error is reported in.
void read_fragment(Fields& f, bm::Interim& x) {
  x.text = f.text("text");
  x.source = f.small_int("channel");
  x.speaker = f.opt_small_int("speaker");
  x.confidence = f.number("confidence");
  x.start_ms = f.integer("start_ms");
}

}  // namespace

Result<BridgeMessage> decode_bridge_message(std::string_view text) {
  auto parsed = base::parse_json_rejecting_duplicates(text);
  if (!parsed.value) return Error(std::move(parsed.error));
  const json& obj = *parsed.value;
  if (!obj.is_object()) return Error("expected an object");
  auto k = obj.find("kind");
  if (k == obj.end()) return Error("missing field `kind`");
  if (!k->is_string()) return Error("field `kind`: expected a string");
  const std::string kind = k->get<std::string>();
  Fields f{obj, std::nullopt};
  BridgeMessage m;
  if (kind == "started") {
    m = ev::Started{};
  } else if (kind == "stopped") {
    m = ev::Stopped{f.opt_text("reason")};
  } else if (kind == "levels") {
    float mic = f.number("mic_db");
    // Reading `mic_db` into a local first makes its error the one reported when both levels are
    // bad.
    m = ev::Levels{mic, f.number("loopback_db")};
  } else if (kind == "interim") {
    bm::Interim x;
    read_fragment(f, x);
    m = std::move(x);
  } else if (kind == "final") {
    bm::Final x;
    // The final binds to the interim reference, so the shared members are filled in place; their
    // errors come before those of `end_ms` and `translated_text`.
    read_fragment(f, x);
    x.end_ms = f.integer("end_ms");
    x.translated_text = f.opt_text("translated_text");
    m = std::move(x);
  } else if (kind == "warning") {
    m = ev::Warning{f.text("message")};
  } else if (kind == "provider_error") {
    auto t = f.opt_text("error_type");
    m = ev::ProviderError{t, f.opt_text("reason")};
  } else if (kind == "provider_warning") {
    auto t = f.opt_text("warning_type");
    m = ev::ProviderWarning{t, f.opt_text("reason")};
  } else if (kind == "recording_saved") {
    m = ev::RecordingSaved{f.text("path")};
  } else if (kind == "utterance_end") {
    m = bm::UtteranceEnd{f.small_int("channel")};
  } else if (kind == "loopback_failed") {
    m = ev::LoopbackFailed{f.text("message")};
  } else if (kind == "meeting_created") {
    m = ev::MeetingCreated{f.text("meeting_id")};
  } else {
    return Error("unknown variant `" + kind + "`");
  }
  // Must come before the return: up to here `m` may hold the zeros and empty strings of failed
  // reads.
  if (f.error) return Error(*f.error);
  return m;
}

// On channel 0 a missing speaker and speaker 0 both give "mic:0". Channel 1 with speaker 2 gives
// "loop:2", and without a speaker it has no label.
std::optional<std::string> speaker_label(std::uint8_t channel, std::optional<std::uint8_t> speaker) {
  if (channel == 0) return fmt::format("mic:{}", speaker.value_or(0));
  if (speaker) return fmt::format("loop:{}", *speaker);
  return std::nullopt;
}

namespace {
// Splits channels the same way as speaker_label, so a "mic:" label goes with Microphone and a
// "loop:" label with Speaker.
Source source_of(std::uint8_t channel) { return channel == 0 ? Source::Microphone : Source::Speaker; }

using base::overloaded;
}  // namespace

AudioEvent bridge_to_event(const BridgeMessage& message) {
  const auto live = [](const bm::Interim& x) {
    return ev::Live{x.text, source_of(x.source), speaker_label(x.source, x.speaker), x.confidence, x.start_ms};
  };
  // Overload resolution prefers the three exact handlers to the generic one, which passes on the
  // types that are already events. A new relay-only type in BridgeMessage needs its own handler
  // here.
  return std::visit(overloaded{
                        [&](const bm::Interim& x) -> AudioEvent { return live(x); },
                        [&](const bm::Final& x) -> AudioEvent {
                          return ev::Confirmed{live(x), x.end_ms, x.translated_text};
                        },
                        [](const bm::UtteranceEnd& x) -> AudioEvent { return ev::Recorded{source_of(x.channel)}; },
                        [](const auto& same) -> AudioEvent { return same; },
                    },
                    message);
}

namespace {
// A confirmed fragment's line goes on where a live one ends, with its times.
std::string fragment_line(std::string_view kind, const ev::Live& x) {
  return fmt::format("{}: [{}] ({}) \"{}\" conf={:.2f}", kind, debug_optional(x.speaker), source_debug(x.source),
                     x.text, x.confidence);
}
}  // namespace

// A fragment with empty text matches no branch and leaves no line, like the events not named here.
// A confirmed one ends with its times, such as " start_ms=100 end_ms=900".
std::optional<std::string> relay_log_line(const AudioEvent& event) {
  if (auto* x = std::get_if<ev::Live>(&event); x && !x->text.empty()) return fragment_line("live", *x);
  if (auto* x = std::get_if<ev::Confirmed>(&event); x && !x->text.empty())
    return fragment_line("confirmed", *x) + fmt::format(" start_ms={} end_ms={}", x->start_ms, x->end_ms);
  if (auto* x = std::get_if<ev::Recorded>(&event)) return fmt::format("recorded: ({})", source_debug(x->source));
  return std::nullopt;
}

}  // namespace quenzar::audio
