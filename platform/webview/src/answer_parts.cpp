// The room large answers may take per window and in all, and the answers kept for their pages,
// handed out part by part in order and forgotten when fetched, stale or their page is gone.
#include "platform/webview/answer_parts.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quenzar::fw {

namespace {

std::string mib(std::size_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }

}  // namespace

// Reads the sums without locking, so the caller must hold the mutex.
std::optional<std::string> Room::refusal(std::string_view label, std::size_t size, std::string_view what) const {
  const auto it = by_window_.find(label);
  const std::size_t window = it == by_window_.end() ? 0 : it->second;
  // Subtracting from the limit avoids the overflow that adding a huge size could cause, and the
  // min stops the difference from wrapping when more than the limit is taken. With a limit of 100
  // and 70 taken, 30 passes and 31 is refused.
  if (size > limits_.per_window - std::min(window, limits_.per_window))
    return fmt::format("{} ({}) is more than window \"{}\" {}: {} at most, {} {}", what, mib(size), label,
                       words_.window, mib(limits_.per_window), mib(window), words_.now);
  if (size > limits_.in_all - std::min(in_all_, limits_.in_all))
    return fmt::format("{} ({}) is more than {}: {} at most, {} {}", what, mib(size), words_.in_all,
                       mib(limits_.in_all), mib(in_all_), words_.now);
  return std::nullopt;
}

// Reserves nothing: a later take() can still be refused.
std::optional<std::string> Room::refusal_for(std::string_view label, std::size_t size, std::string_view what) const {
  std::lock_guard lock(mutex_);
  return refusal(label, size, what);
}

// Check and booking share one lock, so two threads cannot both get the last room.
std::variant<Room::Hold, std::string> Room::take(const std::string& label, std::size_t size, std::string_view what) {
  std::lock_guard lock(mutex_);
  if (auto refused = refusal(label, size, what)) return std::move(*refused);
  by_window_[label] += size;
  in_all_ += size;
  // The deleter books the size back when the hold is let go, and its `self` keeps the Room alive
  // until then.
  return Hold(this, [self = shared_from_this(), label, size](const void*) { self->give_back(label, size); });
}

void Room::give_back(const std::string& label, std::size_t size) {
  std::lock_guard lock(mutex_);
  in_all_ -= size;
  const auto it = by_window_.find(label);
  if ((it->second -= size) == 0) by_window_.erase(it);
}

std::size_t Room::taken(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = by_window_.find(label);
  return it == by_window_.end() ? 0 : it->second;
}

std::size_t Room::taken() const {
  std::lock_guard lock(mutex_);
  return in_all_;
}

// The hold is stored beside the bytes, so erasing the entry by any path also returns its room.
std::string AnswerParts::keep(std::string label, std::string bytes, Room::Hold room, Clock::time_point now) {
  std::string id = std::to_string(next_id_++);
  kept_.emplace(id,
                Kept{std::move(label), std::make_shared<const std::string>(std::move(bytes)), std::move(room), 0, now});
  return id;
}

std::variant<AnswerParts::Part, AnswerParts::Refusal> AnswerParts::next(std::string_view id, std::string_view label,
                                                                        std::uint64_t offset, Clock::time_point now) {
  const auto it = kept_.find(id);
  // Another window learns nothing of this one's answers: theirs are "unknown" to it.
  if (it == kept_.end() || it->second.label != label) return Refusal{404, fmt::format("no answer {} to continue", id)};
  Kept& kept = it->second;
  // The offset must equal the bytes already handed out, so a part cannot be skipped or fetched
  // twice.
  if (offset != kept.sent)
    return Refusal{400, fmt::format("answer {} continues at byte {}, not at byte {}", id, kept.sent, offset)};
  // The last part is whatever remains: 10 bytes in parts of 4 go out as 4, 4 and 2.
  Part part{kept.bytes, kept.sent, std::min(kPartBytes, kept.bytes->size() - kept.sent)};
  kept.sent += part.size;
  kept.asked = now;
  // `kept` dangles after this erase. Asking again for a finished answer gets the 404 above.
  if (kept.sent == kept.bytes->size()) kept_.erase(it);
  return part;
}

void AnswerParts::forget_page(std::string_view label) {
  std::erase_if(kept_, [&](const auto& entry) { return entry.second.label == label; });
}

// Idle time runs from the last part handed out, or from keep() before the first, so a slow page
// that keeps asking loses nothing.
void AnswerParts::expire(Clock::time_point now) {
  std::erase_if(kept_, [&](const auto& entry) { return now - entry.second.asked >= kIdleLimit; });
}

}  // namespace quenzar::fw
