#pragma once
// The sending side of an open relay session: one masked client frame at a time, held until the
// connection has taken all of it. Errors: none here (writing is the session's). Threads: one owner.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stt_relay/ws_frame.hpp"

namespace quenzar::relay {

class FrameWriter {
 public:
  // Frames `payload`, masking it in place. `joined` puts header and payload into one buffer, so that
  // TLS sends the message as one record; otherwise they stay two pieces and the payload is not copied.
  void frame(Opcode opcode, std::vector<std::uint8_t> payload, bool joined);

  Opcode opcode() const { return opcode_; }

  // What is still to be written: the header and the payload, or the joined frame and an empty piece.
  std::array<std::span<const std::uint8_t>, 2> pieces() const;

  std::size_t size() const { return header_size_ + payload_.size(); }

  // A synchronous write took only `written` bytes: the rest moves into one buffer for the asynchronous
  // write. Returns the frame's previous storage, for reuse.
  std::vector<std::uint8_t> keep_rest(std::size_t written);

  // The frame's storage once it is written (or abandoned), for reuse.
  std::vector<std::uint8_t> release();

 private:
  std::array<std::uint8_t, 4> next_mask();

  Opcode opcode_ = Opcode::Binary;
  FrameHeader header_;
  std::size_t header_size_ = 0;  // 0 once the header went into payload_
  std::vector<std::uint8_t> payload_;
  // Masks are drawn from the random source 64 at a time.
  std::array<std::uint8_t, 256> mask_pool_{};
  std::size_t mask_pos_ = mask_pool_.size();
};

}  // namespace quenzar::relay
