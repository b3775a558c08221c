#pragma once
// What the relay has yet to be sent, oldest first: the cut audio frames and the page's control
// messages, kept across relay sessions so that audio cut while no session runs goes out with the
// next one. Bounded in audio: a frame that finds it full drops the oldest unsent frame, for the
// stream only (the recording has it). It also keeps the account of the audio the relay did not
// get. No errors; plain data on the pipeline's strand, where `changed` wakes the session's sender.
#include "apps/desktop/audio/chunk_step.hpp"
#include "apps/desktop/audio/notifier.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quenzar::audio {

// An audio frame, or a control message's text.
using RelayItem = std::variant<PreparedChunk, std::string>;

struct RelayBacklog {
  std::deque<RelayItem> items;
  std::size_t frames = 0;       // audio frames among the items
  std::size_t most_frames = 1;  // before the oldest is dropped
  // Control messages are never dropped: beyond this many queued, the loop leaves the next one in
  // its channel (the page's call waits there) until the relay has taken some.
  std::size_t most_texts = 64;
  // Audio frames the relay did not get: dropped from a full backlog, and cut off when this side
  // reset a connection before their bytes had left this host. Those still queued at the end come on
  // top.
  std::uint64_t dropped = 0, cut_off = 0;
  std::shared_ptr<Notifier> changed = std::make_shared<Notifier>();
};

// Queues a frame; true when that dropped the oldest unsent one.
bool push_frame(RelayBacklog& b, PreparedChunk frame);
void push_text(RelayBacklog& b, std::string text);
// Whether another control message may be queued now.
bool takes_text(const RelayBacklog& b);
// The oldest item, and putting one back in front of the rest (a write that did not complete).
std::optional<RelayItem> take_front(RelayBacklog& b);
void put_back(RelayBacklog& b, RelayItem item);

// Frames the relay did not get: dropped, cut off, and still queued. Control messages it did not
// get: those still queued (one cut off by a reset is queued again).
std::uint64_t frames_not_streamed(const RelayBacklog& b);
std::uint64_t texts_not_sent(const RelayBacklog& b);

}  // namespace quenzar::audio
