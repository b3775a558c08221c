// The relay backlog: audio frames and control messages waiting for the relay, bounded in audio.
#include "apps/desktop/audio/relay_backlog.hpp"

#include <algorithm>

namespace quenzar::audio {

bool push_frame(RelayBacklog& b, PreparedChunk frame) {
  bool dropped = false;
  if (b.frames >= b.most_frames) {
    // Control messages may stand ahead of the oldest frame, so the search skips them and erases
    // from the middle; the order of the rest is kept. With most_frames at 2 and items text, A, B,
    // pushing C leaves text, B, C, and frames is 2 again.
    auto oldest = std::find_if(b.items.begin(), b.items.end(),
                               [](const RelayItem& i) { return std::holds_alternative<PreparedChunk>(i); });
    if (oldest != b.items.end()) {
      b.items.erase(oldest);
      --b.frames;
      ++b.dropped;
      dropped = true;
    }
  }
  b.items.emplace_back(std::move(frame));
  ++b.frames;
  b.changed->notify();
  return dropped;
}

void push_text(RelayBacklog& b, std::string text) {
  b.items.emplace_back(std::move(text));
  b.changed->notify();
}

bool takes_text(const RelayBacklog& b) { return texts_not_sent(b) < b.most_texts; }

std::optional<RelayItem> take_front(RelayBacklog& b) {
  if (b.items.empty()) return std::nullopt;
  RelayItem item = std::move(b.items.front());
  b.items.pop_front();
  if (std::holds_alternative<PreparedChunk>(item)) --b.frames;
  return item;
}

void put_back(RelayBacklog& b, RelayItem item) {
  // Undoes the count take_front took off. Without it texts_not_sent, which is size minus frames,
  // would count this frame as a text. The bound is not applied here.
  if (std::holds_alternative<PreparedChunk>(item)) ++b.frames;
  b.items.push_front(std::move(item));
}

std::uint64_t frames_not_streamed(const RelayBacklog& b) { return b.dropped + b.cut_off + b.frames; }

// Cannot wrap below zero, as frames counts a subset of the items.
std::uint64_t texts_not_sent(const RelayBacklog& b) { return b.items.size() - b.frames; }

}  // namespace quenzar::audio
