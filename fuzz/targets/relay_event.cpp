// Server texts the addon's relay passes to JavaScript: any text becomes a message event exactly when
// it is one JSON value nested no deeper than the limit (and not led by a byte-order mark), otherwise a
// non-fatal error event; no exception escapes; the value is written as nlohmann's parse and dump()
// write it, and the event text written for JavaScript reads back to the same value.
#include "fuzz/check.hpp"
#include "platform/base/strict_json.hpp"

#include "stt_relay/relay_event.hpp"

namespace {

using json = nlohmann::json;
using namespace quenzar::relay;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quenzar::fuzz::as_text(data, size);
  const RelayEvent event = relay_event_from_text(text);
  const std::string written = write_relay_event(event);
  const json back = json::parse(written, nullptr, false);
  FUZZ_CHECK(back.is_object(), "the event text is not a JSON object: {}", written);

  FUZZ_CHECK(relay_event_text_from_message(text) == written, "the two ways of writing the event differ");

  // nlohmann skips a byte-order mark and stops reading at a NUL byte; the relay refuses both. The depth
  // limit is the text's own: a key given twice still nests what its earlier values hold.
  const json plain = json::parse(text.begin(), text.end(), nullptr, false);
  const std::size_t depth = plain.is_discarded() ? 0 : quenzar::base::json_text_nesting(text);
  const bool acceptable = !text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string_view::npos &&
                          !plain.is_discarded() && depth <= static_cast<std::size_t>(kMaxMessageDepth);
  if (const auto* message = std::get_if<MessageEvent>(&event)) {
    FUZZ_CHECK(acceptable, "a text nested {} deep became a message", depth);
    FUZZ_CHECK(message->data == plain.dump(), "the message is not the text's value as dump() writes it: {}",
               message->data);
    FUZZ_CHECK(back["type"] == "message" && back["data"] == plain, "the written event does not read back: {}", written);
  } else {
    const auto* error = std::get_if<ErrorEvent>(&event);
    FUZZ_CHECK(error && !error->fatal, "a server text gave neither a message nor a non-fatal error");
    FUZZ_CHECK(!acceptable, "a well-formed text within the depth limit was refused: {}", error->message);
    FUZZ_CHECK(error->message.starts_with("failed to parse relay message: "), "message {:?}", error->message);
    FUZZ_CHECK(back["type"] == "error" && back["fatal"] == false, "the written error event reads {}", written);
  }
  return 0;
}
