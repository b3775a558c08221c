// Relay events written as the JSON texts JavaScript receives, a server's message carried with its
// members sorted, and failures as error events.
#include "stt_relay/relay_event.hpp"

#include "platform/base/overloaded.hpp"
#include "stt_relay/sorted_json.hpp"

#include <nlohmann/json.hpp>

namespace quenzar::relay {

namespace {

using nlohmann::json;

using base::overloaded;

// The value is spliced in as text, so this order must be kept by hand: "data" sorts before "type".
// The value {"a":1} gives {"data":{"a":1},"type":"message"}.
constexpr std::string_view kMessagePrefix = R"({"data":)";
constexpr std::string_view kMessageSuffix = R"(,"type":"message"})";

// Not fatal and with no close event behind it: the session reads on after a message it could not
// parse.
ErrorEvent parse_error(std::string description) {
  return ErrorEvent{false, "failed to parse relay message: " + description};
}

}  // namespace

std::string write_relay_event(const RelayEvent& event) {
  // The data is JSON text already. Put into a json value it would be written as a quoted, escaped
  // string, so it bypasses the library.
  if (const auto* message = std::get_if<MessageEvent>(&event)) {
    std::string text;
    text.reserve(kMessagePrefix.size() + message->data.size() + kMessageSuffix.size());
    text.append(kMessagePrefix).append(message->data).append(kMessageSuffix);
    return text;
  }
  // nlohmann's objects are ordered maps keyed by std::string, whose comparison is bytewise
  // (unsigned), so dump() already writes keys sorted at every level.
  json value = std::visit(overloaded{
                              [](const OpenEvent&) {
                                return json{{"type", "open"}};
                              },
                              [](const MessageEvent&) { return json(); },
                              [](const ErrorEvent& e) {
                                return json{{"fatal", e.fatal}, {"message", e.message}, {"type", "error"}};
                              },
                              [](const CloseEvent& e) {
                                return json{{"code", e.code}, {"fatal", e.fatal}, {"type", "close"}};
                              },
                          },
                          event);
  // Indent -1 keeps the text on one line. With the replace handler, invalid UTF-8 in an error
  // message becomes U+FFFD; the default handler would throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void emit_relay_event(const EventSink& sink, const RelayEvent& event) {
  // An empty sink drops the event. The session clears its sink on ending, so nothing follows the
  // final event.
  if (sink) sink(write_relay_event(event));
}

void emit_relay_failure(const EventSink& sink, std::string message, bool fatal) {
  // The error goes first because a close event must be the last one. Both carry the same fatal
  // flag.
  emit_relay_event(sink, ErrorEvent{fatal, std::move(message)});
  emit_relay_event(sink, CloseEvent{1006, fatal});
}

RelayEvent relay_event_from_text(std::string_view text) {
  std::string data;
  if (auto appended = append_sorted_json(text, kMaxMessageDepth, data); !appended)
    return parse_error(std::move(appended).error());
  return MessageEvent{std::move(data)};
}

std::string relay_event_text_from_message(std::string_view text) {
  std::string event(kMessagePrefix);
  // The value is written straight behind the prefix, with no second string. On failure the started
  // text is dropped and a complete error event returned instead.
  if (auto appended = append_sorted_json(text, kMaxMessageDepth, event, kMessageSuffix.size()); !appended) {
    return write_relay_event(parse_error(std::move(appended).error()));
  }
  event.append(kMessageSuffix);
  return event;
}

}  // namespace quenzar::relay
