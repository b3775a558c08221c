// Server frames the relay refuses, the reading of server frames as they arrive, and the masking of
// its own frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "stt_relay/relay_reader.hpp"
#include "stt_relay/ws_frame.hpp"

namespace quenzar::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The payload size goes straight into the second byte, which is right only up to 125, since 126
// and 127 announce a longer length field. second_flags lets a case set the mask bit, 0x80.
Bytes server_frame(std::uint8_t first, Bytes payload, std::uint8_t second_flags = 0) {
  const auto second = static_cast<std::uint8_t>(second_flags | payload.size());
  payload.insert(payload.begin(), {first, second});
  return payload;
}

// Decodes frames until something other than Skipped comes out.
DecodeStep decode_all(FrameDecoder& decoder, const Bytes& bytes) {
  std::size_t at = 0;
  // The loop ends even when all frames are skipped: with no bytes left, decode_frame answers
  // NeedMore, which is returned like any other step.
  for (;;) {
    std::size_t used = 0;
    auto step = decode_frame(decoder, std::span(bytes).subspan(at), used);
    at += used;
    if (!std::holds_alternative<Skipped>(step)) return step;
  }
}

TEST(RelayFrames, ProtocolViolationsAreReadErrors) {
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"reserved bit", server_frame(0x80 | 0x40 | 0x1, {'x'})},
      {"unknown data opcode", server_frame(0x80 | 0x3, {})},
      {"unknown control opcode", server_frame(0x80 | 0xB, {})},
      {"masked", server_frame(0x81, {}, 0x80)},
      {"fragmented ping", server_frame(0x09, {})},
      {"continuation first", server_frame(0x80, {'x'})},
      {"new text inside a fragmented one",
       [] {
         // 0x01 is a text frame without the final bit, so it is skipped but leaves a message open.
         // The 0x81 frame behind it then starts a second text and is refused.
         Bytes b = server_frame(0x01, {'a'});
         Bytes c = server_frame(0x81, {'b'});
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }()},
      {"control payload of 126",
       [] {
         // The second byte 126 selects the 16-bit length, and 0, 126 gives the size, one over the
         // 125 a control frame may have. The header alone decides; the resize only completes the
         // frame.
         Bytes b{0x89, 126, 0, 126};
         b.resize(4 + 126);
         return b;
       }()},
      {"close reason not UTF-8", server_frame(0x88, {0x03, 0xE8, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder decoder;
    auto step = decode_all(decoder, c.bytes);
    ASSERT_TRUE(std::holds_alternative<ProtocolError>(step)) << step.index();
  }
}

TEST(RelayFrames, ControlFramesBetweenFragments) {
  Bytes bytes = server_frame(0x01, {'{', '"'});
  for (const Bytes& more :
       {server_frame(0x89, {'p'}), server_frame(0x8A, {}), server_frame(0x80, {'a', '"', ':', '1', '}'})})
    bytes.insert(bytes.end(), more.begin(), more.end());
  FrameDecoder decoder;
  std::size_t used = 0;
  auto span = std::span<const std::uint8_t>(bytes);
  EXPECT_TRUE(std::holds_alternative<Skipped>(decode_frame(decoder, span, used)));
  // used counts from the start of the span just passed in, so the span must move on after each
  // call or the same frame would be decoded again.
  span = span.subspan(used);
  auto ping = decode_frame(decoder, span, used);
  ASSERT_TRUE(std::holds_alternative<PingFrame>(ping));
  EXPECT_EQ(std::get<PingFrame>(ping).payload, Bytes{'p'});
  span = span.subspan(used);
  EXPECT_TRUE(std::holds_alternative<Skipped>(decode_frame(decoder, span, used)));  // the pong
  span = span.subspan(used);
  auto text = decode_frame(decoder, span, used);
  ASSERT_TRUE(std::holds_alternative<TextMessage>(text));
  EXPECT_EQ(std::get<TextMessage>(text).text, R"({"a":1})");
}

TEST(RelayFrames, ClosePayloads) {
  struct Case {
    Bytes payload;
    int code;
  } cases[] = {
      {{}, 1000},           {{0x03, 0xE8}, 1000},  // none, 1000
      {{0x03, 0xF0}, 1008}, {{0x0F, 0xA0}, 4000},  // 1008, 4000
      {{0x03, 0xEB}, 1003}, {{0x03, 0xEC}, 1002},  // 1003, 1004
      {{0x03, 0xED}, 1002}, {{0x03, 0xEE}, 1002},  // 1005, 1006
      {{0x03, 0xEF}, 1007}, {{0x03, 0xF5}, 1013},  // 1007, 1013
      {{0x03, 0xF6}, 1002}, {{0x0B, 0xB7}, 1002},  // 1014, 2999
      {{0x0B, 0xB8}, 3000}, {{0x13, 0x87}, 4999},  // 3000, 4999
      {{0x13, 0x88}, 1002}, {{0x03, 0xE7}, 1002},  // 5000, 999
  };
  for (const auto& c : cases) {
    // The code is the first two payload bytes, high byte first: 0x03, 0xF0 is 3 * 256 + 240 =
    // 1008. Codes that may not be received come back as 1002, still as an int and not as an error
    // text.
    auto code = close_frame_code(c.payload);
    ASSERT_TRUE(std::holds_alternative<int>(code));
    EXPECT_EQ(std::get<int>(code), c.code) << int(c.payload.size() ? c.payload[0] * 256 + c.payload[1] : -1);
  }
}

// A 16-bit or 64-bit length form, unmasked, final.
Bytes long_server_frame(std::uint8_t first, std::size_t size, std::uint8_t fill) {
  Bytes out{first};
  if (size <= 0xFFFF) {
    out.insert(out.end(), {126, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
  } else {
    out.push_back(127);
    // The highest byte goes first. 200,000 is 0x030D40, so the eight bytes are 0 0 0 0 0 3 0x0D
    // 0x40.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
  }
  out.insert(out.end(), size, fill);
  return out;
}

// Feeds `bytes` to a reader `chunk` bytes per read, the way the session does, and names the items.
std::vector<std::string> read_in_chunks(FrameReader& reader, const Bytes& bytes, std::size_t chunk) {
  std::vector<std::string> items;
  std::size_t at = 0;
  for (;;) {
    // Everything already buffered is taken out before more is read, so preloaded bytes are handled
    // before the first chunk and several frames from one read all come out.
    while (auto item = reader.next()) {
      if (auto* text = std::get_if<TextMessage>(&*item)) items.push_back("text " + text->text);
      if (auto* ping = std::get_if<PingFrame>(&*item)) items.push_back("ping " + std::to_string(ping->payload.size()));
      if (auto* close = std::get_if<CloseFrame>(&*item)) items.push_back("close " + std::to_string(close->code));
      // The comma expression adds the description and then returns the list, so nothing is read
      // after a failure.
      if (auto* failure = std::get_if<ReadFailure>(&*item)) return items.push_back(failure->description), items;
    }
    if (at == bytes.size()) return items;
    auto space = reader.space();
    // A read is limited by the chunk size, the room the reader offers and the bytes left. Only the
    // n bytes really copied are committed.
    const std::size_t n = std::min({chunk, space.size(), bytes.size() - at});
    std::memcpy(space.data(), bytes.data() + at, n);
    reader.commit(n);
    at += n;
  }
}

TEST(RelayReader, ItemsDoNotDependOnHowTheBytesArrive) {
  // Bytes that came behind the upgrade answer, then a frame larger than one read, a text in two
  // fragments with a ping between, a pong, and a close.
  const Bytes early{0x81, 1, '1'};
  // The size is over 0xFFFF, so this takes the 64-bit length form. It is a binary frame, so it
  // adds no item to the expected list.
  Bytes stream = long_server_frame(0x82, 200'000, 0x11);
  stream.insert(stream.end(), {0x01, 2, '{',  '"',                 // a text's first fragment
                               0x89, 2, 'p',  'q',                 // a ping between its fragments
                               0x8A, 0,                            // a pong
                               0x80, 5, 'a',  '"', ':', '1', '}',  // the text's last fragment
                               0x88, 2, 0x03, 0xE8});              // close 1000
  // The ping comes before the text it interrupted, because a text is reported only with its last
  // fragment. The pong leaves no entry.
  const std::vector<std::string> expected{"text 1", "ping 2", R"(text {"a":1})", "close 1000"};
  // Chunks of 1 and 3 bytes split headers and length fields across reads, while the last size
  // offers the whole stream at once.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameReader reader;
    reader.preload(early);
    EXPECT_EQ(read_in_chunks(reader, stream, chunk), expected);
  }
}

TEST(RelayReader, GivesBackTheMemoryOfALargeFrame) {
  FrameReader reader;
  Bytes stream = long_server_frame(0x82, 4u << 20, 0x22);
  // The small texts behind the 4 MiB frame show that reading goes on correctly after it.
  for (int i = 0; i < 3; ++i) stream.insert(stream.end(), {0x81, 1, '7'});
  EXPECT_EQ(read_in_chunks(reader, stream, 64 * 1024), (std::vector<std::string>{"text 7", "text 7", "text 7"}));
  reader.space();
  // The bound is 128 KiB, a thirty-second of the large frame, so a buffer still grown to hold that
  // frame would fail here.
  EXPECT_LE(reader.buffered_capacity(), 128u * 1024);
}

TEST(RelayFrames, ClientFramesAreMaskedWithMinimalLengths) {
  // The sizes lie on both sides of each change of length form. 125, 126 and 65535 also leave 5, 6
  // and 7 bytes after the last full 8-byte chunk, so the bytewise end of apply_mask runs too.
  for (std::size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
    SCOPED_TRACE(size);
    Bytes payload(size, 0x5A);
    std::array<std::uint8_t, 4> mask{1, 2, 3, 4};
    auto header = client_frame_header(Opcode::Binary, size, mask);
    apply_mask(payload, mask);
    EXPECT_EQ(header.bytes[0], 0x82);
    EXPECT_TRUE(header.bytes[1] & 0x80);
    // Two fixed bytes, a length field of 0, 2 or 8 bytes and the 4 mask bytes make 6, 8 or 14.
    EXPECT_EQ(header.size, size < 126 ? 6u : size <= 65535 ? 8u : 14u);
    // XOR with the same mask byte undoes the masking, so every position must give back the 0x5A it
    // was filled with.
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(payload[i] ^ mask[i & 3], 0x5A) << i;
  }
}

TEST(RelayFrames, Utf8) {
  struct Case {
    Bytes bytes;
    bool valid;
  } cases[] = {
      {{'a'}, true},
      {{0xC3, 0xA9}, true},
      {{0xF0, 0x9F, 0x98, 0x80}, true},
      {{0xC0, 0x80}, false},              // overlong
      {{0xE0, 0x80, 0x80}, false},        // overlong
      {{0xED, 0xA0, 0x80}, false},        // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},  // past U+10FFFF
      {{0xE2, 0x82}, false},              // cut short
      {{0x80}, false},
  };
  // The byte count is printed on failure because several cases share a verdict.
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.bytes.size();
}

}  // namespace
}  // namespace quenzar::relay
