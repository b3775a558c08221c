// Large answers in parts: the parts make up the answer, a part that does not continue it is
// refused, a page gone or no longer asking loses its answers, and the room per window and in all.
#include "platform/webview/answer_parts.hpp"

#include <gtest/gtest.h>

#include <random>

namespace quenzar::fw {
namespace {

using Clock = AnswerParts::Clock;
constexpr std::size_t kPart = AnswerParts::kPartBytes;

std::string random_bytes(std::size_t size) {
  std::mt19937 random(static_cast<unsigned>(size));
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

const AnswerParts::Part* part_of(const std::variant<AnswerParts::Part, AnswerParts::Refusal>& next) {
  return std::get_if<AnswerParts::Part>(&next);
}

int status_of(const std::variant<AnswerParts::Part, AnswerParts::Refusal>& next) {
  const auto* refusal = std::get_if<AnswerParts::Refusal>(&next);
  return refusal ? refusal->status : 200;
}

// Asked for one after the other, the parts give back the answer exactly, and then it is gone.
TEST(AnswerParts, PartsMakeUpTheAnswer) {
  for (const std::size_t size : {kPart + 1, 2 * kPart, 3 * kPart + 17}) {
    AnswerParts parts;
    const std::string bytes = random_bytes(size);
    const auto now = Clock::now();
    const std::string id = parts.keep("main", bytes, {}, now);
    std::string got;
    while (got.size() < size) {
      const auto next = parts.next(id, "main", got.size(), now);
      const auto* part = part_of(next);
      ASSERT_NE(part, nullptr) << size << " at " << got.size();
      ASSERT_GT(part->size, 0u);
      ASSERT_LE(part->size, kPart);
      got.append(*part->bytes, part->offset, part->size);
    }
    EXPECT_EQ(got, bytes) << size;
    EXPECT_TRUE(parts.empty()) << "an answer fetched to its end is kept on";
    EXPECT_EQ(status_of(parts.next(id, "main", size, now)), 404);
  }
}

// A part asked for by another window, of no answer or at the wrong place is refused; the page's
// own next part is still there afterwards.
TEST(AnswerParts, RefusesWhatDoesNotContinueTheAnswer) {
  AnswerParts parts;
  const auto now = Clock::now();
  const std::string id = parts.keep("main", random_bytes(3 * kPart), {}, now);
  const std::string other = parts.keep("hud", random_bytes(2 * kPart), {}, now);
  ASSERT_NE(id, other);
  ASSERT_NE(part_of(parts.next(id, "main", 0, now)), nullptr);
  struct Case {
    const char* what;
    std::string id;
    std::string label;
    std::uint64_t offset;
    int status;
  };
  const Case cases[] = {
      {"another window", id, "hud", kPart, 404},      {"another window's answer", other, "main", 0, 404},
      {"no such answer", "999", "main", 0, 404},      {"the same part again", id, "main", 0, 400},
      {"a part skipped", id, "main", 2 * kPart, 400}, {"inside the next part", id, "main", kPart + 1, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(status_of(parts.next(c.id, c.label, c.offset, now)), c.status) << c.what;
  const auto next = parts.next(id, "main", kPart, now);
  ASSERT_NE(part_of(next), nullptr);
  EXPECT_EQ(part_of(next)->offset, kPart);
}

TEST(AnswerParts, APageGoneTakesOnlyItsAnswers) {
  AnswerParts parts;
  const auto now = Clock::now();
  const std::string mine = parts.keep("main", random_bytes(2 * kPart), {}, now);
  const std::string theirs = parts.keep("hud", random_bytes(2 * kPart), {}, now);
  parts.forget_page("main");
  EXPECT_EQ(status_of(parts.next(mine, "main", 0, now)), 404);
  EXPECT_NE(part_of(parts.next(theirs, "hud", 0, now)), nullptr);
}

// An answer whose page stopped asking is dropped after the idle limit; each part asked for
// restarts it.
TEST(AnswerParts, DropsAnswersThePageStoppedAskingFor) {
  AnswerParts parts;
  const auto start = Clock::now();
  const auto limit = AnswerParts::kIdleLimit;
  const std::string asking = parts.keep("main", random_bytes(3 * kPart), {}, start);
  const std::string left = parts.keep("main", random_bytes(3 * kPart), {}, start);
  ASSERT_NE(part_of(parts.next(asking, "main", 0, start + limit / 2)), nullptr);
  parts.expire(start + limit - std::chrono::seconds(1));
  EXPECT_EQ(parts.size(), 2u);
  parts.expire(start + limit);
  EXPECT_EQ(status_of(parts.next(left, "main", 0, start + limit)), 404);
  EXPECT_NE(part_of(parts.next(asking, "main", kPart, start + limit)), nullptr);
  parts.expire(start + 3 * limit);
  EXPECT_TRUE(parts.empty());
}

// What answers take is counted from the moment they are made until they are fetched to their end,
// forgotten with their page or dropped unasked: per window and in all, each limit reached exactly
// and refused one byte beyond, whichever window asks.
TEST(AnswerRoom, KeptAnswersTakeRoomPerWindowAndInAll) {
  auto room = std::make_shared<Room>(RoomLimits{3 * kPart, 5 * kPart});
  std::vector<Room::Hold> held;
  struct Step {
    const char* label;
    std::size_t size;
    const char* refusal;  // nullptr: room is taken
  };
  const Step steps[] = {
      {"main", 4 * kPart, "window \"main\" may keep for its page to fetch: 0.2 MiB at most, 0.0 MiB kept now"},
      {"main", 2 * kPart, nullptr},
      {"main", kPart, nullptr},
      {"main", 1, "more than window \"main\" may keep"},
      {"hud", 2 * kPart, nullptr},
      {"hud", 1, "more than the pages may keep to fetch in all: 0.3 MiB at most, 0.3 MiB kept now"},
      {"pill", 1, "in all"},
  };
  for (const auto& step : steps) {
    auto taken = room->take(step.label, step.size);
    if (!step.refusal) {
      ASSERT_TRUE(std::holds_alternative<Room::Hold>(taken)) << step.label << " " << step.size;
      held.push_back(std::get<Room::Hold>(std::move(taken)));
      continue;
    }
    const auto* refusal = std::get_if<std::string>(&taken);
    ASSERT_NE(refusal, nullptr) << step.label << " " << step.size;
    EXPECT_NE(refusal->find(step.refusal), std::string::npos) << *refusal;
  }
  EXPECT_EQ(room->taken("main"), 3 * kPart);
  EXPECT_EQ(room->taken("hud"), 2 * kPart);
  EXPECT_EQ(room->taken(), 5 * kPart);

  // Kept, the answers give their room back however they end.
  AnswerParts parts;
  const auto now = Clock::now();
  const std::string fetched = parts.keep("main", random_bytes(2 * kPart), held[0], now);
  const std::string small = parts.keep("main", random_bytes(kPart), held[1], now);
  const std::string unasked = parts.keep("hud", random_bytes(2 * kPart), held[2], now);
  held.clear();
  ASSERT_NE(part_of(parts.next(fetched, "main", 0, now)), nullptr);
  EXPECT_EQ(room->taken("main"), 3 * kPart) << "half fetched, the answer is still kept";
  ASSERT_NE(part_of(parts.next(fetched, "main", kPart, now)), nullptr);
  EXPECT_EQ(room->taken("main"), kPart);
  parts.forget_page("main");
  EXPECT_EQ(room->taken("main"), 0u);
  EXPECT_TRUE(std::holds_alternative<Room::Hold>(room->take("pill", 2 * kPart)))
      << "room given back is room for every window";
  parts.expire(now + AnswerParts::kIdleLimit);
  EXPECT_EQ(room->taken(), 0u);
  EXPECT_EQ(status_of(parts.next(unasked, "hud", 0, now)), 404);
  EXPECT_EQ(status_of(parts.next(small, "main", 0, now)), 404);
}

}  // namespace
}  // namespace quenzar::fw
