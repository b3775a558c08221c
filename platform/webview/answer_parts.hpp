#pragma once
// Large answers (a file's bytes, a long text), kept for the page that asked until it has fetched
// them part by part, and the room they may take.
// All pages share one web process and one channel to it: an answer sent whole holds every other
// window's answers and events back until the last of its bytes has gone through, while parts asked
// for one ahead of the other let them pass in between.
// A page that asks and never fetches would make the program keep answers without end: what the
// answers take is counted per window and in all, from the moment an answer is made until it is
// fetched or forgotten, and an answer that would pass either limit is refused on the thread that
// made it (Room, any thread).
// Errors: a part asked for by another window, of an unknown answer or at an offset other than
// where the previous part ended is a refusal (status and message). AnswerParts: main thread only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quenzar::fw {

// What one room may hold: for each window, and for all windows together.
struct RoomLimits {
  std::size_t per_window = 0;
  std::size_t in_all = 0;
};

// How a room's refusals name what it holds and the bound that was reached.
struct RoomWords {
  const char* window;  // after "is more than window \"<label>\" ": "may keep for its page to fetch"
  const char* in_all;  // after "is more than ": "the pages may keep to fetch in all"
  const char* now;     // after the amount a window or all hold: "kept now"
};
inline constexpr RoomWords kKeptAnswerWords{"may keep for its page to fetch", "the pages may keep to fetch in all",
                                            "kept now"};

// Bytes counted per window and in all (any thread): the answers kept for pages to fetch, or what
// pages hold by resource id. Room is taken before the bytes are kept and given back when the
// last copy of its hold goes.
class Room : public std::enable_shared_from_this<Room> {
 public:
  explicit Room(RoomLimits limits, RoomWords words = kKeptAnswerWords) : limits_(limits), words_(words) {}
  using Hold = std::shared_ptr<const void>;
  // Room for `size` bytes of `what` ("the answer", "the image") for the page of window `label`,
  // or why there is none.
  std::variant<Hold, std::string> take(const std::string& label, std::size_t size,
                                       std::string_view what = "the answer");
  // Why take would refuse `size` bytes for window `label` now; nothing when it would not.
  std::optional<std::string> refusal_for(std::string_view label, std::size_t size,
                                         std::string_view what = "the answer") const;
  std::size_t taken(std::string_view label) const;
  std::size_t taken() const;

 private:
  std::optional<std::string> refusal(std::string_view label, std::size_t size, std::string_view what) const;
  void give_back(const std::string& label, std::size_t size);
  const RoomLimits limits_;
  const RoomWords words_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t, std::less<>> by_window_;
  std::size_t in_all_ = 0;
};

class AnswerParts {
 public:
  using Clock = std::chrono::steady_clock;
  // Answers up to this size go in one piece; larger ones in parts of this size. Two parts are on
  // their way at most: small enough that another window's answer waits for little, large enough
  // that the parts come as fast as a whole answer would.
  static constexpr std::size_t kPartBytes = 64 * 1024;
  // An answer whose page has not asked for its next part for this long is dropped.
  static constexpr std::chrono::seconds kIdleLimit{30};

  struct Part {
    std::shared_ptr<const std::string> bytes;  // the whole answer; the part is a view of it
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  struct Refusal {
    int status;
    std::string message;
  };

  static bool in_parts(std::size_t size) { return size > kPartBytes; }

  // Keeps `bytes`, which `room` was taken for, for the page of window `label`; answers the id its
  // parts are asked for with.
  std::string keep(std::string label, std::string bytes, Room::Hold room, Clock::time_point now);
  // The part of answer `id` that starts at `offset`, for the page of window `label`. After the
  // last part the answer is forgotten.
  std::variant<Part, Refusal> next(std::string_view id, std::string_view label, std::uint64_t offset,
                                   Clock::time_point now);
  // A window's page is gone or was replaced: its answers are of no use any more.
  void forget_page(std::string_view label);
  // Drops the answers not asked for within kIdleLimit before `now`.
  void expire(Clock::time_point now);
  bool empty() const { return kept_.empty(); }
  std::size_t size() const { return kept_.size(); }

 private:
  struct Kept {
    std::string label;
    std::shared_ptr<const std::string> bytes;
    Room::Hold room;
    std::size_t sent = 0;
    Clock::time_point asked;
  };
  std::map<std::string, Kept, std::less<>> kept_;
  std::uint64_t next_id_ = 1;
};

}  // namespace quenzar::fw
