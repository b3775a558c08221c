// The addon's WebSocket frame reader: whatever the server sends, the steps it reports are the
// same whether the bytes arrive all at once or one by one; it never consumes more than it was
// given, asks for more only when it needs it, refuses a frame past the limits before its payload
// is buffered, and hands over only text that both UTF-8 checks of the program accept.
#include "fuzz/check.hpp"

#include "platform/base/text.hpp"
#include "stt_relay/ws_frame.hpp"

#include <string>
#include <vector>

namespace {

using namespace quenzar::relay;

// A step as comparable text.
std::string describe(const DecodeStep& step) {
  if (const auto* t = std::get_if<TextMessage>(&step)) return "text:" + t->text;
  if (const auto* p = std::get_if<PingFrame>(&step)) return "ping:" + std::string(p->payload.begin(), p->payload.end());
  if (const auto* c = std::get_if<CloseFrame>(&step)) return "close:" + std::to_string(c->code);
  if (const auto* e = std::get_if<ProtocolError>(&step)) return "error:" + e->description;
  return "skipped";
}

// Feeds `input` `chunk` bytes at a time, as reads from the socket would, until it is spent or a
// protocol error ends the connection.
std::vector<std::string> read_all(std::span<const std::uint8_t> input, std::size_t chunk) {
  FrameDecoder decoder;
  std::vector<std::uint8_t> buffer;
  std::vector<std::string> steps;
  std::size_t offered = 0;
  while (true) {
    std::size_t consumed = 0;
    const DecodeStep step = decode_frame(decoder, buffer, consumed);
    FUZZ_CHECK(consumed <= buffer.size(), "consumed {} of {} bytes", consumed, buffer.size());
    if (const auto* more = std::get_if<NeedMore>(&step)) {
      FUZZ_CHECK(consumed == 0 && more->total > buffer.size(), "asked for {} bytes holding {}", more->total,
                 buffer.size());
      if (offered == input.size()) return steps;
      const std::size_t n = std::min(chunk, input.size() - offered);
      buffer.insert(buffer.end(), input.begin() + offered, input.begin() + offered + n);
      offered += n;
      continue;
    }
    if (const auto* text = std::get_if<TextMessage>(&step)) {
      FUZZ_CHECK(quenzar::base::is_valid_utf8(text->text), "a text message that is not UTF-8 was handed over");
    }
    if (const auto* e = std::get_if<ProtocolError>(&step)) {
      // Size limits are decided on the header alone: read byte by byte, no payload was waited for.
      if (chunk == 1 &&
          (e->description.starts_with("frame too large") || e->description.starts_with("message too large")))
        FUZZ_CHECK(buffer.size() <= 14, "a frame over the limit was refused only after {} bytes", buffer.size());
      steps.push_back(describe(step));
      return steps;
    }
    FUZZ_CHECK(consumed > 0, "a step that consumed nothing");
    steps.push_back(describe(step));
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto whole = read_all(input, input.size() + 1);
  const auto bytewise = read_all(input, 1);
  FUZZ_CHECK(whole == bytewise, "{} steps at once, {} byte by byte", whole.size(), bytewise.size());
  if (size > 0) FUZZ_CHECK(read_all(input, 1 + data[0] % 7) == whole, "chunked reading differs");
  return 0;
}
