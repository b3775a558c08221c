#pragma once
// The reading side of an open relay session: bytes from the connection in, one server item out at a
// time. Owns the read buffer, which keeps unread bytes at its front and grows to hold the frame being
// waited for. Errors: a frame the decoder refuses becomes a ReadFailure item. Threads: one owner.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "stt_relay/ws_frame.hpp"

namespace quenzar::relay {

// A read error, or a frame the session must not accept; its description is the error event's text.
struct ReadFailure {
  std::string description;
};
using ServerItem = std::variant<TextMessage, PingFrame, CloseFrame, ReadFailure>;

class FrameReader {
 public:
  // Takes the bytes that arrived before reading began (frames right behind the upgrade response).
  void preload(std::span<const std::uint8_t> bytes);

  // The next item the buffered bytes make, or nullopt when they hold no whole one. Frames that report
  // nothing (binary data, pongs, fragments of a text) are consumed on the way.
  std::optional<ServerItem> next();

  // Where the next read puts its bytes: behind the unread ones, with room for at least the whole frame
  // being waited for. Invalidated by commit().
  std::span<std::uint8_t> space();

  // `n` bytes arrived at the start of space().
  void commit(std::size_t n) { end_ += n; }

  // The buffer's size, for checking that a large frame's memory is given back.
  std::size_t buffered_capacity() const { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last byte read
  std::size_t need_ = 2;   // bytes from start_ that the frame being waited for needs
  FrameDecoder decoder_;
};

}  // namespace quenzar::relay
