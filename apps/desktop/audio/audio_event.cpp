// The audio events' JSON for the page (members in their fixed order) and their debug text for the logs.
#include "apps/desktop/audio/audio_event.hpp"
#include "platform/base/overloaded.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace quenzar::audio {

namespace {

using base::overloaded;

// Adds the quotes and escapes. The library's dump throws on bytes that are not valid UTF-8, and
// audio_event_json lets that through.
std::string json_string(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// An absent value is the bare word null, while the text "null" would be written with quotes.
std::string json_optional(const std::optional<std::string>& s) { return s ? json_string(*s) : "null"; }

// JSON has no NaN or infinity, so the texts format_f32 gives for them must not get in here.
std::string json_f32(float v) { return std::isfinite(v) ? format_f32(v) : "null"; }

// Builds one JSON object by appending text. The constructor opens the brace and writes "kind"
// without a comma, so each later member can begin with one: a levels event grows from
// {"kind":"levels" to {"kind":"levels","mic_db":-23.4 and so on. The object is complete only in
// what done() returns.
struct Writer {
  std::string out;
  explicit Writer(std::string_view kind) { out = "{\"kind\":" + json_string(kind); }
  // The value goes in as it stands, so it must already be finished JSON, quoted by json_string if
  // it is text. The key is not escaped either.
  Writer& raw(std::string_view key, std::string_view value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += value;
    return *this;
  }
  std::string done() { return out + "}"; }
};

// A confirmed fragment's fields go on where a live one's end.
Writer& write_fragment(Writer& w, const ev::Live& x) {
  // Confirmed derives from Live, so it can be passed here too. The returned writer lets the caller
  // chain its extra members after start_ms.
  return w.raw("text", json_string(x.text))
      .raw("source", json_string(source_json(x.source)))
      .raw("speaker", json_optional(x.speaker))
      .raw("confidence", json_f32(x.confidence))
      .raw("start_ms", std::to_string(x.start_ms));
}

}  // namespace

// This spelling is part of the page's payload; source_debug's capitalised one goes into the log
// summaries.
std::string_view source_json(Source s) { return s == Source::Microphone ? "microphone" : "speaker"; }
std::string_view source_debug(Source s) { return s == Source::Microphone ? "Microphone" : "Speaker"; }

// fmt's default form is the shortest text that reads back as the same float; the rest only adjusts
// its look. So 3 becomes "3.0", -23.4 stays as it is, and 1e20 goes from "1e+20" to "1e20". NaN
// and infinity must leave first, or they would gain ".0" as well.
std::string format_f32(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  auto e = s.find('e');
  if (e == std::string::npos) {
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // fmt writes "1e-07"; the plain form is "1e-7".
  std::string mant = s.substr(0, e), exp = s.substr(e + 1);
  // The sign has to be read before the next step erases it. A minus is put back at the end, a plus
  // is dropped.
  bool neg = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mant + "e" + (neg ? "-" : "") + exp;
}

// Works byte by byte. Bytes from 0x80 up are copied unchanged, so multi-byte UTF-8 characters
// survive; c is unsigned because as a negative char they would pass for control characters below
// 0x20.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // The view carries its length, so a zero byte in the middle is reached and does not end the
      // text.
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// The quotes keep a present text "None" apart from an absent one: Some("None") against None.
std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quote(*text) + ")" : "None";
}

std::string_view audio_event_kind(const AudioEvent& e) {
  // Indexed by the variant's position, so the names must keep the order of AudioEvent's
  // alternatives: index 4 is Confirmed and "confirmed". Nothing checks this at compile time; an
  // alternative inserted in the middle needs its name at the same place.
  static constexpr std::string_view names[] = {"started",
                                               "stopped",
                                               "levels",
                                               "live",
                                               "confirmed",
                                               "warning",
                                               "provider_error",
                                               "provider_warning",
                                               "recording_saved",
                                               "recorded",
                                               "loopback_failed",
                                               "loopback_recovered",
                                               "microphone_failed",
                                               "microphone_recovered",
                                               "meeting_created",
                                               "output_route"};
  return names[e.index()];
}

// Writes the same members in the same order as audio_event_value, but through separate code, so a
// field added to one has to be added to the other.
std::string audio_event_json(const AudioEvent& e) {
  Writer w(audio_event_kind(e));
  // There is no catch-all, so a new unrelated event type fails to compile until it is handled.
  // Confirmed is the exception: without its own lambda it would convert to its base Live and lose
  // end_ms and the translation without an error.
  std::visit(
      overloaded{
          [&](const ev::Started&) {},
          [&](const ev::Stopped& x) { w.raw("reason", json_optional(x.reason)); },
          [&](const ev::Levels& x) { w.raw("mic_db", json_f32(x.mic_db)).raw("loopback_db", json_f32(x.loopback_db)); },
          [&](const ev::Live& x) { write_fragment(w, x); },
          [&](const ev::Confirmed& x) {
            write_fragment(w, x)
                .raw("end_ms", std::to_string(x.end_ms))
                .raw("translated_text", json_optional(x.translated_text));
          },
          [&](const ev::Warning& x) { w.raw("message", json_string(x.message)); },
          [&](const ev::ProviderError& x) {
            w.raw("error_type", json_optional(x.error_type)).raw("reason", json_optional(x.reason));
          },
          [&](const ev::ProviderWarning& x) {
            w.raw("warning_type", json_optional(x.warning_type)).raw("reason", json_optional(x.reason));
          },
          [&](const ev::RecordingSaved& x) { w.raw("path", json_string(x.path)); },
          [&](const ev::Recorded& x) { w.raw("source", json_string(source_json(x.source))); },
          [&](const ev::LoopbackFailed& x) { w.raw("message", json_string(x.message)); },
          [&](const ev::LoopbackRecovered&) {},
          [&](const ev::MicrophoneFailed& x) { w.raw("message", json_string(x.message)); },
          [&](const ev::MicrophoneRecovered&) {},
          [&](const ev::MeetingCreated& x) { w.raw("meeting_id", json_string(x.meeting_id)); },
          [&](const ev::OutputRoute& x) { w.raw("is_speakers", x.is_speakers ? "true" : "false"); },
      },
      e);
  return w.done();
}

namespace {

// The page receives the members in the order they are written here ("kind" first).
using json = nlohmann::ordered_json;

// An absent value still produces a member, holding null, so the page finds the same keys in each
// event of a kind.
json value_of(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// The double whose shortest text is the float's shortest text, so the page reads "-23.4", not the
// float's exact binary value written out as a double.
json value_of(float v) {
  if (!std::isfinite(v)) return nullptr;
  // Widening -23.4f directly would give about -23.39999962. Going through the text "-23.4" gives
  // the double nearest to that decimal, which prints as -23.4 again.
  const std::string text = format_f32(v);
  double d = 0;
  // from_chars ignores the locale, so the point is read as a decimal point everywhere. The result
  // needs no check, because format_f32 writes a plain number for a finite value.
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

// ordered_json appends a key when it is first assigned, so the order of these statements is the
// order the page sees.
void add_fragment(json& out, const ev::Live& x) {
  out["text"] = x.text;
  out["source"] = std::string(source_json(x.source));
  out["speaker"] = value_of(x.speaker);
  out["confidence"] = value_of(x.confidence);
  out["start_ms"] = x.start_ms;
}

}  // namespace

json audio_event_value(const AudioEvent& e) {
  json out = json::object();
  // Must come before the visit to be the first member. Events without fields, such as Started, end
  // up with this member alone.
  out["kind"] = std::string(audio_event_kind(e));
  std::visit(overloaded{
                 [&](const ev::Started&) {},
                 [&](const ev::Stopped& x) { out["reason"] = value_of(x.reason); },
                 [&](const ev::Levels& x) {
                   out["mic_db"] = value_of(x.mic_db);
                   out["loopback_db"] = value_of(x.loopback_db);
                 },
                 [&](const ev::Live& x) { add_fragment(out, x); },
                 [&](const ev::Confirmed& x) {
                   add_fragment(out, x);
                   out["end_ms"] = x.end_ms;
                   out["translated_text"] = value_of(x.translated_text);
                 },
                 [&](const ev::Warning& x) { out["message"] = x.message; },
                 [&](const ev::ProviderError& x) {
                   out["error_type"] = value_of(x.error_type);
                   out["reason"] = value_of(x.reason);
                 },
                 [&](const ev::ProviderWarning& x) {
                   out["warning_type"] = value_of(x.warning_type);
                   out["reason"] = value_of(x.reason);
                 },
                 [&](const ev::RecordingSaved& x) { out["path"] = x.path; },
                 [&](const ev::Recorded& x) { out["source"] = std::string(source_json(x.source)); },
                 [&](const ev::LoopbackFailed& x) { out["message"] = x.message; },
                 [&](const ev::LoopbackRecovered&) {},
                 [&](const ev::MicrophoneFailed& x) { out["message"] = x.message; },
                 [&](const ev::MicrophoneRecovered&) {},
                 [&](const ev::MeetingCreated& x) { out["meeting_id"] = x.meeting_id; },
                 [&](const ev::OutputRoute& x) { out["is_speakers"] = x.is_speakers; },
             },
             e);
  return out;
}

namespace {
std::string fragment_summary(std::string_view kind, const ev::Live& x) {
  return fmt::format("{} source={} len={} confidence={:.2f}", kind, source_debug(x.source), x.text.size(),
                     x.confidence);
}
}  // namespace

// Besides transcript words, this leaves out the provider's reason, the recording path and the
// failure messages; a warning shows only its length.
std::string audio_event_summary(const AudioEvent& e) {
  // std::visit needs one return type from all lambdas, so those returning a literal declare
  // std::string.
  return std::visit(
      overloaded{
          [](const ev::Started&) -> std::string { return "started"; },
          [](const ev::Stopped& x) { return "stopped reason=" + debug_optional(x.reason); },
          [](const ev::Levels&) -> std::string { return "levels"; },
          [](const ev::Live& x) { return fragment_summary("live", x); },
          [](const ev::Confirmed& x) {
            // None means no translation came; Some(0) means one came but was empty.
            std::string tl = x.translated_text ? fmt::format("Some({})", x.translated_text->size()) : "None";
            return fragment_summary("confirmed", x) + " translated_len=" + tl;
          },
          [](const ev::Warning& x) { return fmt::format("warning len={}", x.message.size()); },
          [](const ev::ProviderError& x) { return "provider_error type=" + debug_optional(x.error_type); },
          [](const ev::ProviderWarning& x) { return "provider_warning type=" + debug_optional(x.warning_type); },
          [](const ev::RecordingSaved&) -> std::string { return "recording_saved"; },
          [](const ev::Recorded& x) { return fmt::format("recorded source={}", source_debug(x.source)); },
          [](const ev::LoopbackFailed&) -> std::string { return "loopback_failed"; },
          [](const ev::LoopbackRecovered&) -> std::string { return "loopback_recovered"; },
          [](const ev::MicrophoneFailed&) -> std::string { return "microphone_failed"; },
          [](const ev::MicrophoneRecovered&) -> std::string { return "microphone_recovered"; },
          [](const ev::MeetingCreated& x) { return "meeting_created id=" + x.meeting_id; },
          [](const ev::OutputRoute& x) { return fmt::format("output_route is_speakers={}", x.is_speakers); },
      },
      e);
}

}  // namespace quenzar::audio
