#include "relay_event.hpp"
#include "platform/base/overloaded.hpp"

#include <stdexcept>

namespace quenzar::relay {

namespace {

using nlohmann::json;

using base::overloaded;

struct TooDeep : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// nlohmann prefixes its messages with an identifier such as "[json.exception.parse_error.101] ".
std::string without_exception_id(std::string text) {
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

}  // namespace

std::string write_relay_event(const RelayEvent& event) {
  // nlohmann's objects are ordered maps keyed by std::string, whose comparison is bytewise
  // (unsigned), so dump() already writes keys sorted at every level.
  json value = std::visit(overloaded{
                              [](const OpenEvent&) {
                                return json{{"type", "open"}};
                              },
                              [](const MessageEvent& e) {
                                return json{{"data", e.data}, {"type", "message"}};
                              },
                              [](const ErrorEvent& e) {
                                return json{{"fatal", e.fatal}, {"message", e.message}, {"type", "error"}};
                              },
                              [](const CloseEvent& e) {
                                return json{{"code", e.code}, {"fatal", e.fatal}, {"type", "close"}};
                              },
                          },
                          event);
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void emit_relay_event(const EventSink& sink, const RelayEvent& event) {
  if (sink) sink(write_relay_event(event));
}

void emit_relay_failure(const EventSink& sink, std::string message, bool fatal) {
  emit_relay_event(sink, ErrorEvent{fatal, std::move(message)});
  emit_relay_event(sink, CloseEvent{1006, fatal});
}

RelayEvent relay_event_from_text(std::string_view text) {
  // The callback sees each array or object start with the depth of its parent (0 at the top), so a
  // value opened at depth d is nested d + 1 levels deep. The parser itself is iterative, so deep input
  // cannot exhaust the stack before this check fires.
  json::parser_callback_t limit_depth = [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= max_message_depth)
      throw TooDeep("nesting deeper than " + std::to_string(max_message_depth) + " levels");
    return true;
  };
  try {
    return MessageEvent{json::parse(text.begin(), text.end(), limit_depth)};
  } catch (const TooDeep& e) {
    return ErrorEvent{false, std::string("failed to parse relay message: ") + e.what()};
  } catch (const json::exception& e) {
    return ErrorEvent{false, "failed to parse relay message: " + without_exception_id(e.what())};
  }
}

}  // namespace quenzar::relay
