// What rewriting one large server message for JavaScript costs, per message shape: the peak of memory
// allocated while it runs (the message included) within 4 times the size of the event text it makes,
// and time linear in the message: the thread CPU time for a message 4 times as large within 8 times
// that for the smaller one, both measured here (linear is 4; a rewriter that copies each level of
// nested unsorted objects again, with the depth growing as the message does, is 16; 8 lies halfway
// between them, leaving room for sorting's log factor and for caches).
// Allocations are counted by this program's own operator new, so the figures are exact and no load on
// the machine changes them; time is a ratio of two runs in one process, best of five each.
#include "stt_relay/relay_event.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const std::size_t now = live_bytes += malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (!p) return;
  live_bytes -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace quenzar::relay {
namespace {

constexpr std::size_t MiB = 1u << 20;

std::string repeated(std::string_view piece, std::size_t size, std::string_view open, std::string_view close) {
  std::string text(open);
  text.reserve(size + piece.size() + close.size());
  while (text.size() + piece.size() + close.size() <= size) text.append(piece).push_back(',');
  text.append(piece).append(close);
  return text;
}

// Objects with unsorted keys nested `depth` deep around one long string.
std::string nested(std::size_t size, std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"b":0,"a":)";
  text += '"' + std::string(size - text.size() - depth - 2, 'x') + '"';
  text.append(depth, '}');
  return text;
}

// One object with many members, their keys in reverse order.
std::string flat(std::size_t size) {
  std::string text = "{";
  for (std::size_t i = size / 16; i > 0; --i) text += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"key0\":0}";
  return text;
}

// One string made of `piece` again and again.
std::string string_of(std::string_view piece, std::size_t size) {
  std::string text = "\"";
  while (text.size() + piece.size() + 1 <= size) text.append(piece);
  text.push_back('"');
  return text;
}

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> make;  // a message of about this size
};

const Shape kShapes[] = {
    {"nested empty arrays", [](std::size_t size) { return repeated("[]", size, "[", "]"); }},
    {"numbers written longer than they came", [](std::size_t size) { return repeated("1e14", size, "[", "]"); }},
    // The depth grows with the size: 30 levels for every 2 MiB.
    {"unsorted objects nested around a long string", [](std::size_t size) { return nested(size, size / MiB * 15); }},
    {"one object with many unsorted members", flat},
    {"ordinary messages",
     [](std::size_t size) {
       return repeated(
           R"({"kind":"transcript","words":[{"w":"h\u00e9llo \"you\"","start":1.25,"end":1.5},{"w":"€","start":2,)"
           R"("end":-0.0}],"final":true,"meta":{"z":null,"id":123456789,"a":[1e-7,2.5E3]}})",
           size, "[", "]");
     }},
    {"one long string with escapes", [](std::size_t size) { return repeated(R"(x\ty\u00e9)", size, "[\"", "\"]"); }},
    // Colons and braces inside a string are neither members nor objects.
    {"one string of {: pairs", [](std::size_t size) { return string_of("{:", size); }},
    {"one string of {", [](std::size_t size) { return string_of("{", size); }},
};

struct Cost {
  double seconds = 0;
  std::size_t peak = 0;  // bytes allocated at most while it ran, the message included
  std::size_t event = 0;
};

Cost rewrite(const std::string& message) {
  timespec start{};
  timespec end{};
  const std::size_t before = live_bytes.load();
  peak_bytes = before;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  const std::string event = relay_event_text_from_message(message);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  EXPECT_TRUE(event.starts_with(R"({"data":)")) << event.substr(0, 200);
  return Cost{static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9,
              peak_bytes.load() - before + message.capacity(), event.size()};
}

TEST(RelayMessageCost, PeakMemoryWithinFourTimesTheEventAndTimeLinearInTheMessage) {
  for (const Shape& shape : kShapes) {
    std::string small = shape.make(2 * MiB);
    std::string large = shape.make(8 * MiB);
    // As the session holds a message: no room left over from building it.
    small.shrink_to_fit();
    large.shrink_to_fit();
    double small_best = 1e9;
    double large_best = 1e9;
    Cost last;
    for (int round = 0; round < 5; ++round) {
      small_best = std::min(small_best, rewrite(small).seconds);
      last = rewrite(large);
      large_best = std::min(large_best, last.seconds);
    }
    std::printf("%-46s peak/event %.2f, time %zu MiB / %zu MiB %.2f\n", shape.name,
                static_cast<double>(last.peak) / static_cast<double>(last.event), large.size() / MiB,
                small.size() / MiB, large_best / small_best);
    EXPECT_LE(last.peak, 4 * last.event) << shape.name << ": peak " << last.peak << " bytes for an event of "
                                         << last.event;
    EXPECT_LE(large_best, 8 * small_best) << shape.name << ": " << large_best << " s for " << large.size() << " bytes, "
                                          << small_best << " s for " << small.size();
  }
}

}  // namespace
}  // namespace quenzar::relay
