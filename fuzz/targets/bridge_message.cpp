// Relay service messages: decoding never throws; a decoded message holds what the text says (its
// kind, and every field equal to the member it came from); the reader answers every text with
// exactly one event (the undecodable-message warning carries the text unchanged); and an event's
// exact JSON text and its JSON value, written by two separate writers, say the same.
#include "fuzz/check.hpp"

#include "apps/desktop/audio/bridge_message.hpp"
#include "apps/desktop/audio/relay_reader.hpp"
#include "platform/base/overloaded.hpp"
#include "platform/base/strict_json.hpp"
#include "platform/base/text.hpp"

#include <array>

namespace {

using json = nlohmann::json;
using namespace quenzar::audio;

constexpr std::array<const char*, 12> kKinds = {
    "started",        "stopped",          "levels",          "interim",       "final",           "warning",
    "provider_error", "provider_warning", "recording_saved", "utterance_end", "loopback_failed", "meeting_created"};

using quenzar::base::overloaded;

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<std::uint8_t>& v) { return v ? json(*v) : json(nullptr); }

// An interim's fields, which a final's begin with.
json fragment_fields(const bm::Interim& x) {
  return json{{"text", x.text},
              {"channel", x.source},
              {"speaker", opt(x.speaker)},
              {"confidence", x.confidence},
              {"start_ms", x.start_ms}};
}

// The decoded fields under their wire names.
json fields_of(const BridgeMessage& m) {
  return std::visit(overloaded{
                        [](const ev::Started&) { return json::object(); },
                        [](const ev::Stopped& x) {
                          return json{{"reason", opt(x.reason)}};
                        },
                        [](const ev::Levels& x) {
                          return json{{"mic_db", x.mic_db}, {"loopback_db", x.loopback_db}};
                        },
                        [](const bm::Interim& x) { return fragment_fields(x); },
                        [](const bm::Final& x) {
                          json fields = fragment_fields(x);
                          fields["end_ms"] = x.end_ms;
                          fields["translated_text"] = opt(x.translated_text);
                          return fields;
                        },
                        [](const ev::Warning& x) {
                          return json{{"message", x.message}};
                        },
                        [](const ev::ProviderError& x) {
                          return json{{"error_type", opt(x.error_type)}, {"reason", opt(x.reason)}};
                        },
                        [](const ev::ProviderWarning& x) {
                          return json{{"warning_type", opt(x.warning_type)}, {"reason", opt(x.reason)}};
                        },
                        [](const ev::RecordingSaved& x) {
                          return json{{"path", x.path}};
                        },
                        [](const bm::UtteranceEnd& x) {
                          return json{{"channel", x.channel}};
                        },
                        [](const ev::LoopbackFailed& x) {
                          return json{{"message", x.message}};
                        },
                        [](const ev::MeetingCreated& x) {
                          return json{{"meeting_id", x.meeting_id}};
                        },
                    },
                    m);
}

// A decoded field against the member it came from: numbers as the 32-bit floats or integers they
// became, an absent optional as null.
bool same_field(const json& decoded, const json* source) {
  if (decoded.is_null()) return source == nullptr || source->is_null();
  if (source == nullptr) return false;
  if (decoded.is_number_float())
    return source->is_number() && static_cast<float>(source->get<double>()) == decoded.get<float>();
  return decoded == *source;
}

void check_event(const AudioEvent& event) {
  const std::string text = audio_event_json(event);
  const auto parsed = quenzar::base::parse_json_rejecting_duplicates(text);
  FUZZ_CHECK(parsed.value.has_value(), "an event's JSON text is not JSON: {} ({})", text, parsed.error);
  // Compared as plain values (key order is the text's business): clang finds json == ordered_json
  // ambiguous, each side converting to the other.
  FUZZ_CHECK(*parsed.value == json(audio_event_value(event)), "event text {} and value {} differ", text,
             audio_event_value(event).dump());
  FUZZ_CHECK((*parsed.value)["kind"] == audio_event_kind(event), "event kind differs in {}", text);
  (void)audio_event_summary(event);
  (void)relay_log_line(event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Any bytes decode without an exception; the reader itself only ever sees UTF-8 text, since the
  // WebSocket client refuses text frames that are not.
  (void)decode_bridge_message(quenzar::fuzz::as_text(data, size));
  const std::string text = quenzar::base::to_utf8_lossy(quenzar::fuzz::as_text(data, size));
  const auto decoded = decode_bridge_message(text);

  std::vector<AudioEvent> events;
  auto [log_tx, log_rx] = make_unbounded<std::string>();
  ReaderContext ctx{[&](const AudioEvent& e) { events.push_back(e); }, log_tx, std::make_shared<ReasonCell>(), false};
  FUZZ_CHECK(handle_relay_incoming(ws_in::Text{text}, ctx), "a text message ended the reader");
  FUZZ_CHECK(events.size() == 1, "{} events for one message", events.size());
  FUZZ_CHECK(!ctx.reason->reason, "a text message recorded an end reason");

  if (!decoded) {
    FUZZ_CHECK(audio_event_json(events[0]) == audio_event_json(ev::Warning{"unknown server message: " + text}),
               "undecodable text gave {}", audio_event_json(events[0]));
    FUZZ_CHECK(log_rx.try_recv().status == RecvStatus::Empty, "an undecodable message wrote a meeting-log line");
    check_event(events[0]);
    return 0;
  }
  const auto source = quenzar::base::parse_json_rejecting_duplicates(text);
  FUZZ_CHECK(source.value && source.value->is_object(), "decoded a message that is not a JSON object");
  const json& obj = *source.value;
  FUZZ_CHECK(obj.contains("kind") && obj["kind"] == kKinds.at(decoded->index()), "decoded kind {} from {}",
             kKinds.at(decoded->index()), text);
  const json fields = fields_of(decoded.value());
  for (const auto& [key, value] : fields.items()) {
    const auto it = obj.find(key);
    FUZZ_CHECK(same_field(value, it == obj.end() ? nullptr : &*it), "field `{}` decoded as {} from {}", key,
               value.dump(), text);
  }
  const AudioEvent event = bridge_to_event(decoded.value());
  FUZZ_CHECK(audio_event_json(events[0]) == audio_event_json(event), "the reader emitted {} for {}",
             audio_event_json(events[0]), audio_event_json(event));
  check_event(event);
  return 0;
}
