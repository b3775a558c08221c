#pragma once
// WebSocket framing of the relay client: masked frames out, server frames in with the size limits
// applied as soon as a frame header arrives (before its payload is buffered).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quenzar::relay {

enum class Opcode : std::uint8_t { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

inline constexpr std::size_t kMaxIncomingMessage = 64u << 20;
inline constexpr std::size_t kMaxIncomingFrame = 16u << 20;

struct FrameHeader {
  std::array<std::uint8_t, 14> bytes{};
  std::size_t size = 0;
};

// Header of one final, masked client frame.
FrameHeader client_frame_header(Opcode opcode, std::size_t payload_size, std::array<std::uint8_t, 4> mask);

// XORs the payload with the mask in place.
void apply_mask(std::span<std::uint8_t> payload, std::array<std::uint8_t, 4> mask);

bool valid_utf8(std::span<const std::uint8_t> bytes);

// The code to report for a received Close frame payload: 1000 when it has none, 1002 for a code that
// may not appear on the wire. Anything but a well-formed payload is a protocol error (nullopt).
std::variant<int, std::string> close_frame_code(std::span<const std::uint8_t> payload);

struct NeedMore {
  std::size_t total;  // bytes the buffer must hold from its start before decoding can go on
};
struct Skipped {};  // a frame was consumed that reports nothing (binary data, pong, a text fragment)
struct TextMessage {
  std::string text;
};
struct PingFrame {
  std::vector<std::uint8_t> payload;
};
struct CloseFrame {
  int code;
};
struct ProtocolError {
  std::string description;
};
using DecodeStep = std::variant<NeedMore, Skipped, TextMessage, PingFrame, CloseFrame, ProtocolError>;

// Message assembly across fragments.
struct FrameDecoder {
  bool in_message = false;
  bool message_is_text = false;
  std::size_t message_size = 0;
  std::string text;  // handed over whole as the TextMessage, without a copy
};

// Decodes at most one frame from the start of `input`; `consumed` is set to the bytes it used.
DecodeStep decode_frame(FrameDecoder& decoder, std::span<const std::uint8_t> input, std::size_t& consumed);

}  // namespace quenzar::relay
