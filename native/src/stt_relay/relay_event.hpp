#pragma once
// What a relay session reports to JavaScript, and the JSON texts that carry it.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace quenzar::relay {

struct OpenEvent {};
struct MessageEvent {
  std::string data;  // the server's value as JSON text: compact, the keys of every object in byte order
};
struct ErrorEvent {
  bool fatal = false;
  std::string message;
};
struct CloseEvent {
  int code = 1000;
  bool fatal = false;
};
using RelayEvent = std::variant<OpenEvent, MessageEvent, ErrorEvent, CloseEvent>;

// Compact JSON with the keys of every object in byte order.
std::string write_relay_event(const RelayEvent& event);

// A server text message becomes a message event; text that is not one JSON value (or nests deeper
// than the accepted depth, or starts with a byte-order mark) becomes a non-fatal error event.
RelayEvent relay_event_from_text(std::string_view text);

// The same, written as the event's text at once: a large message then costs about its own size once
// more, where a parsed value would cost many times that.
std::string relay_event_text_from_message(std::string_view text);

inline constexpr int kMaxMessageDepth = 127;

// Where a session's event texts go (the JavaScript callback in the addon). Must not block.
using EventSink = std::function<void(std::string)>;

void emit_relay_event(const EventSink& sink, const RelayEvent& event);

// An error event followed by the close event (code 1006) that ends a failed session.
void emit_relay_failure(const EventSink& sink, std::string message, bool fatal);

}  // namespace quenzar::relay
