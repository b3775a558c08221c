#include "platform/webview/answer_parts.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quenzar::fw {

std::string AnswerParts::keep(std::string label, std::string bytes, Clock::time_point now) {
  std::string id = std::to_string(next_id_++);
  kept_.emplace(id, Kept{std::move(label), std::make_shared<const std::string>(std::move(bytes)), 0, now});
  return id;
}

std::variant<AnswerParts::Part, AnswerParts::Refusal> AnswerParts::next(std::string_view id, std::string_view label,
                                                                        std::uint64_t offset, Clock::time_point now) {
  const auto it = kept_.find(id);
  // Another window learns nothing of this one's answers: theirs are "unknown" to it.
  if (it == kept_.end() || it->second.label != label) return Refusal{404, fmt::format("no answer {} to continue", id)};
  Kept& kept = it->second;
  if (offset != kept.sent)
    return Refusal{400, fmt::format("answer {} continues at byte {}, not at byte {}", id, kept.sent, offset)};
  Part part{kept.bytes, kept.sent, std::min(kPartBytes, kept.bytes->size() - kept.sent)};
  kept.sent += part.size;
  kept.asked = now;
  if (kept.sent == kept.bytes->size()) kept_.erase(it);
  return part;
}

void AnswerParts::forget_page(std::string_view label) {
  std::erase_if(kept_, [&](const auto& entry) { return entry.second.label == label; });
}

void AnswerParts::expire(Clock::time_point now) {
  std::erase_if(kept_, [&](const auto& entry) { return now - entry.second.asked >= kIdleLimit; });
}

}  // namespace quenzar::fw
