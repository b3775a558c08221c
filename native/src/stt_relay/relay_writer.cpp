// The frame writer: random masks drawn from a pool, one framed message held at a time, and what is
// left of it after a partial write.
#include "stt_relay/relay_writer.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace quenzar::relay {

std::array<std::uint8_t, 4> FrameWriter::next_mask() {
  // The position starts at the pool's end, so the first call fills the pool; with 256 bytes, the
  // 65th mask triggers the next fill.
  if (mask_pos_ + 4 > mask_pool_.size()) {
    RAND_bytes(mask_pool_.data(), static_cast<int>(mask_pool_.size()));
    mask_pos_ = 0;
  }
  std::array<std::uint8_t, 4> mask;
  std::memcpy(mask.data(), mask_pool_.data() + mask_pos_, 4);
  mask_pos_ += 4;
  return mask;
}

void FrameWriter::frame(Opcode opcode, std::vector<std::uint8_t> payload, bool joined) {
  const auto mask = next_mask();
  opcode_ = opcode;
  header_ = client_frame_header(opcode, payload.size(), mask);
  // Masking comes before the join because the header itself must go out unmasked.
  apply_mask(payload, mask);
  header_size_ = header_.size;
  if (joined) {
    payload.insert(payload.begin(), header_.bytes.begin(), header_.bytes.begin() + header_.size);
    // The header now sits in payload_, so pieces() must not offer it a second time.
    header_size_ = 0;
  }
  payload_ = std::move(payload);
}

std::array<std::span<const std::uint8_t>, 2> FrameWriter::pieces() const {
  return {std::span<const std::uint8_t>(header_.bytes.data(), header_size_), std::span<const std::uint8_t>(payload_)};
}

// `written` must not exceed size(), or the subtraction wraps. With a 6-byte header, 100 payload
// bytes and 10 written, the loop skips 6, then 4, and keeps 96.
std::vector<std::uint8_t> FrameWriter::keep_rest(std::size_t written) {
  std::vector<std::uint8_t> rest;
  rest.reserve(size() - written);
  for (auto piece : pieces()) {
    const std::size_t skip = std::min(written, piece.size());
    rest.insert(rest.end(), piece.begin() + skip, piece.end());
    written -= skip;
  }
  // Cleared only after the loop, since pieces() reads it. Spans taken earlier don't describe the
  // rest, so call pieces() again.
  header_size_ = 0;
  return std::exchange(payload_, std::move(rest));
}

std::vector<std::uint8_t> FrameWriter::release() {
  header_size_ = 0;
  return std::exchange(payload_, {});
}

}  // namespace quenzar::relay
