// Client frame headers and masking, UTF-8 and close-code checks, and the incremental decoder of
// server frames with its size limits.
#include "stt_relay/ws_frame.hpp"

#include <cstring>

namespace quenzar::relay {

// Builds and masks outgoing WebSocket frame headers, and takes server bytes apart one frame at a
// time. decode_frame judges the header by the size limits and the FrameDecoder's state before it
// waits for the payload, and changes that state only when a whole frame is present, so after
// NeedMore the call can be repeated from the same start with more bytes. Text fragments collect in
// the decoder, and the joined text goes through valid_utf8 after the last one. A Close payload
// goes through close_frame_code instead.
FrameHeader client_frame_header(Opcode opcode, std::size_t payload_size, std::array<std::uint8_t, 4> mask) {
  FrameHeader header;
  auto& b = header.bytes;
  b[0] = 0x80 | static_cast<std::uint8_t>(opcode);
  std::size_t i = 2;
  if (payload_size < 126) {
    b[1] = 0x80 | static_cast<std::uint8_t>(payload_size);
  } else if (payload_size <= 0xFFFF) {
    b[1] = 0x80 | 126;
    b[2] = static_cast<std::uint8_t>(payload_size >> 8);
    b[3] = static_cast<std::uint8_t>(payload_size);
    i = 4;
  } else {
    b[1] = 0x80 | 127;
    // The highest byte goes first: k = 0 shifts by 56, k = 7 by 0, so 65536 becomes 0 0 0 0 0 1 0
    // 0. Widening to 64 bits keeps the large shifts defined where size_t is narrower.
    for (int k = 0; k < 8; ++k) b[2 + k] = static_cast<std::uint8_t>(std::uint64_t(payload_size) >> (56 - 8 * k));
    i = 10;
  }
  std::memcpy(&b[i], mask.data(), 4);
  header.size = i + 4;
  return header;
}

void apply_mask(std::span<std::uint8_t> payload, std::array<std::uint8_t, 4> mask) {
  std::uint8_t* p = payload.data();
  std::size_t n = payload.size();
  std::uint64_t wide;
  std::uint8_t pattern[8];
  // The mask twice over fills eight bytes, so each 8-byte chunk starts again at mask[0]. Going
  // through memcpy avoids alignment demands and makes the machine's byte order irrelevant.
  for (int k = 0; k < 8; ++k) pattern[k] = mask[k & 3];
  std::memcpy(&wide, pattern, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p + i, 8);
    chunk ^= wide;
    std::memcpy(p + i, &chunk, 8);
  }
  for (; i < n; ++i) p[i] ^= mask[i & 3];
}

bool valid_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0, n = bytes.size();
  while (i < n) {
    std::uint8_t c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end is refused, so a fragment that may stop inside a character
    // can't be checked alone.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    // The lead byte ranges leave these to catch: E0 80 80 gives 0 (overlong), ED A0 80 gives
    // 0xD800 (a surrogate), F4 90 80 80 gives 0x110000 (too high).
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::variant<int, std::string> close_frame_code(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return 1000;
  if (payload.size() == 1) return std::string("protocol error: close frame with a one-byte payload");
  if (!valid_utf8(payload.subspan(2))) return std::string("protocol error: close reason is not valid UTF-8");
  int code = (payload[0] << 8) | payload[1];
  bool allowed = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
  return allowed ? code : 1002;
}

DecodeStep decode_frame(FrameDecoder& decoder, std::span<const std::uint8_t> input, std::size_t& consumed) {
  consumed = 0;
  if (input.size() < 2) return NeedMore{2};
  const bool fin = input[0] & 0x80;
  const std::uint8_t rsv = input[0] & 0x70;
  const auto opcode = static_cast<Opcode>(input[0] & 0x0F);
  const bool masked = input[1] & 0x80;
  std::uint64_t length = input[1] & 0x7F;
  std::size_t header_size = 2;
  if (length == 126) {
    header_size = 4;
    if (input.size() < header_size) return NeedMore{header_size};
    length = (std::uint64_t(input[2]) << 8) | input[3];
  } else if (length == 127) {
    header_size = 10;
    if (input.size() < header_size) return NeedMore{header_size};
    length = 0;
    for (int k = 0; k < 8; ++k) length = (length << 8) | input[2 + k];
  }
  // The mask bytes are counted but not waited for, as a masked frame is refused just below.
  if (masked) header_size += 4;

  if (rsv) return ProtocolError{"protocol error: reserved bits set without a negotiated extension"};
  if (masked) return ProtocolError{"protocol error: masked frame from server"};
  const bool control = static_cast<std::uint8_t>(opcode) & 0x08;
  switch (opcode) {
    case Opcode::Continuation:
      if (!decoder.in_message) return ProtocolError{"protocol error: continuation frame without a message"};
      break;
    case Opcode::Text:
    case Opcode::Binary:
      if (decoder.in_message) return ProtocolError{"protocol error: new message inside a fragmented message"};
      break;
    case Opcode::Close:
    case Opcode::Ping:
    case Opcode::Pong:
      if (!fin) return ProtocolError{"protocol error: fragmented control frame"};
      if (length > 125) return ProtocolError{"protocol error: control frame payload over 125 bytes"};
      break;
    default:
      return ProtocolError{"protocol error: unknown opcode " + std::to_string(static_cast<int>(opcode))};
  }
  // This comes before the narrowing cast and the sums below, so a huge 64-bit length can't wrap
  // them.
  if (length > kMaxIncomingFrame)
    return ProtocolError{"frame too large: " + std::to_string(length) + " bytes, limit " +
                         std::to_string(kMaxIncomingFrame)};
  if (!control) {
    // A first fragment counts from 0 because message_size still holds the previous message's total
    // until the reset further down.
    std::size_t so_far = opcode == Opcode::Continuation ? decoder.message_size : 0;
    if (so_far + length > kMaxIncomingMessage)
      return ProtocolError{"message too large: over " + std::to_string(kMaxIncomingMessage) + " bytes"};
  }
  const std::size_t total = header_size + static_cast<std::size_t>(length);
  if (input.size() < total) return NeedMore{total};
  // Only a complete frame sets this; every earlier return leaves consumed at 0.
  consumed = total;
  auto payload = input.subspan(header_size, static_cast<std::size_t>(length));

  // Control frames return without touching the decoder, so a ping between two fragments leaves the
  // collected text as it was.
  if (control) {
    if (opcode == Opcode::Ping) return PingFrame{{payload.begin(), payload.end()}};
    if (opcode == Opcode::Pong) return Skipped{};
    auto code = close_frame_code(payload);
    if (auto* text = std::get_if<std::string>(&code)) return ProtocolError{*text};
    return CloseFrame{std::get<int>(code)};
  }

  if (opcode != Opcode::Continuation) {
    decoder.in_message = true;
    decoder.message_is_text = opcode == Opcode::Text;
    decoder.message_size = 0;
    decoder.text.clear();
  }
  decoder.message_size += payload.size();
  if (decoder.message_is_text) decoder.text.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!fin) return Skipped{};

  decoder.in_message = false;
  if (!decoder.message_is_text) return Skipped{};
  std::string text;
  // The swap leaves decoder.text empty for the next message, even when the check below fails.
  text.swap(decoder.text);
  if (!valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}))
    return ProtocolError{"invalid UTF-8 in text message"};
  return TextMessage{std::move(text)};
}

}  // namespace quenzar::relay
