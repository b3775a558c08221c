// Monitor choice and clamping, built with the undefined-behaviour sanitizer (any overflow aborts).
#include "apps/desktop/overlays/monitor_math.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quenzar::overlays {
namespace {

// Checks the arithmetic that turns a global window position into a monitor and an offset on it,
// then back into a global position, and the limits on a window's size. The cases are tables of
// inputs and expected results, run in a loop that names the failing row or shows its refusal text.
// The two limits of the 32-bit range feed the rows where a plain sum or difference would overflow.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// x, y, w and h are the window's requested global position and its size. An empty expected value
// means that no monitor can be chosen.
struct OffsetCase {
  const char* name;
  std::int32_t x, y, w, h;
  std::vector<MonitorGeometry> monitors;
  std::optional<MonitorOffset> expected;
};

// The second monitor starts at x 1920, right after the first one's last pixel 1919, and is 56
// pixels shorter.
const std::vector<MonitorGeometry> kSideBySide{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};

TEST(NearestMonitorOffset, Table) {
  // The offset is limited to monitor size minus window size, but not below 0. For x 5000 on the
  // second monitor, 5000 - 1920 = 3080 is cut to 1280 - 300 = 980. In the tie, x 100 is 51 away
  // from pixel 49, the first monitor's last, and 51 away from 151, the second's first. A 4000 wide
  // window would give 1920 - 4000, so it sits at 0.
  const std::vector<OffsetCase> cases{
      {"far right goes to the second monitor, clamped", 5000, 10, 300, 100, kSideBySide, MonitorOffset{1, 980, 10}},
      {"last pixel of the first monitor stays there", 1919, 1079, 300, 100, kSideBySide, MonitorOffset{0, 1620, 980}},
      {"inside the second monitor", 2000, 50, 300, 100, kSideBySide, MonitorOffset{1, 80, 50}},
      {"a tie between monitors picks the earlier one",
       100,
       100,
       10,
       10,
       {{0, 0, 50, 200}, {151, 0, 50, 200}},
       MonitorOffset{0, 40, 100}},
      {"above and left of everything", -500, -500, 300, 100, kSideBySide, MonitorOffset{0, 0, 0}},
      {"a window wider than its monitor sits at offset 0", 100, 100, 4000, 100, kSideBySide, MonitorOffset{0, 0, 100}},
      {"no monitors", 0, 0, 1, 1, {}, std::nullopt},
      {"extreme point, extreme monitors",
       kMin,
       kMax,
       kMax,
       kMax,
       {{kMax, kMin, kMax, kMax}, {kMin, kMax, 1, 1}},
       MonitorOffset{1, 0, 0}},
      {"extreme point right and below",
       kMax,
       kMax,
       1,
       1,
       {{kMin, kMin, kMax, kMax}},
       MonitorOffset{0, kMax - 1, kMax - 1}},
      {"negative monitor sizes never overflow",
       kMax,
       kMin,
       kMin,
       kMin,
       {{kMin, kMax, kMin, kMin}, {kMin, kMax, kMin, kMin}},
       MonitorOffset{0, 0, 0}},
      {"extreme window size", 0, 0, kMin, kMax, kSideBySide, MonitorOffset{0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto got = nearest_monitor_offset(c.x, c.y, c.w, c.h, c.monitors);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    // Both sides are empty here, as the line above has checked, so there is nothing to compare.
    if (!got) continue;
    EXPECT_EQ(got->index, c.expected->index) << c.name;
    EXPECT_EQ(got->lx, c.expected->lx) << c.name;
    EXPECT_EQ(got->ly, c.expected->ly) << c.name;
  }
}

TEST(NearestMonitorOffset, GlobalPositionOfTheChosenMonitor) {
  const auto offset = nearest_monitor_offset(5000, 10, 300, 100, kSideBySide);
  ASSERT_TRUE(offset);
  // The monitor's origin is added back to the offset: 1920 + 980 = 2900.
  EXPECT_EQ(global_position(kSideBySide[offset->index], *offset), (std::pair<std::int32_t, std::int32_t>{2900, 10}));
  // A monitor reaching past the 32-bit range cannot give a position there.
  EXPECT_FALSE(global_position({kMax - 10, 0, 100, 100}, MonitorOffset{0, 50, 0}));
  // The smallest value minus 1 does not fit either, so the lower end is refused like the upper
  // one.
  EXPECT_FALSE(global_position({kMin, kMin, 100, 100}, MonitorOffset{0, -1, 0}));
}

TEST(OverlaySize, AcceptsOneTo16384AndRefusesTheRest) {
  struct SizeCase {
    std::optional<std::int32_t> w, h;
    std::optional<std::string> refusal;
  };
  // A side that is absent is not checked: 300 without a height passes, and a bad height is
  // reported even when there is no width. Both limits, 1 and 16384, are themselves allowed.
  const std::vector<SizeCase> cases{
      {std::nullopt, std::nullopt, std::nullopt},
      {1, 16384, std::nullopt},
      {300, std::nullopt, std::nullopt},
      {0, 10, "width out of range: 0 (allowed 1 to 16384)"},
      {10, 16385, "height out of range: 16385 (allowed 1 to 16384)"},
      {kMax, 10, "width out of range: 2147483647 (allowed 1 to 16384)"},
      {std::nullopt, kMin, "height out of range: -2147483648 (allowed 1 to 16384)"},
  };
  for (const auto& c : cases) {
    const Status checked = check_overlay_size(c.w, c.h);
    EXPECT_EQ(checked.ok() ? std::nullopt : std::optional(checked.error().full()), c.refusal);
  }
}

}  // namespace
}  // namespace quenzar::overlays
