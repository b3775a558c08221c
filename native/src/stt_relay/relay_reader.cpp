// The frame reader's buffer: bytes preloaded or read into its free space, and one decoded server item
// taken at a time.
#include "stt_relay/relay_reader.hpp"

#include <algorithm>
#include <cstring>

namespace quenzar::relay {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

void FrameReader::preload(std::span<const std::uint8_t> bytes) {
  buffer_.assign(bytes.begin(), bytes.end());
  start_ = 0;
  end_ = buffer_.size();
}

std::optional<ServerItem> FrameReader::next() {
  for (;;) {
    std::size_t consumed = 0;
    auto step = decode_frame(decoder_, std::span(buffer_.data() + start_, end_ - start_), consumed);
    start_ += consumed;
    if (auto* more = std::get_if<NeedMore>(&step)) {
      need_ = more->total;
      return std::nullopt;
    }
    if (auto* text = std::get_if<TextMessage>(&step)) return ServerItem(std::move(*text));
    if (auto* ping = std::get_if<PingFrame>(&step)) return ServerItem(std::move(*ping));
    if (auto* close = std::get_if<CloseFrame>(&step)) return ServerItem(*close);
    if (auto* error = std::get_if<ProtocolError>(&step)) return ServerItem(ReadFailure{std::move(error->description)});
  }
}

std::span<std::uint8_t> FrameReader::space() {
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  const std::size_t want = std::max(end_ + kReadChunk, need_);
  if (buffer_.size() < want) buffer_.resize(want);
  // Give back memory that a large frame needed once.
  if (buffer_.size() > 4 * kReadChunk && want <= kReadChunk * 2) {
    buffer_.resize(want);
    buffer_.shrink_to_fit();
  }
  return std::span(buffer_.data() + end_, buffer_.size() - end_);
}

}  // namespace quenzar::relay
