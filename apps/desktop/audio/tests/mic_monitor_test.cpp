// Tests of the microphone stream's diagnostics, driven by a test clock.
#include "apps/desktop/audio/mic_monitor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenzar::audio {
namespace {

using namespace std::chrono_literals;

const MonoClock::time_point kT0 = MonoClock::time_point(1000s);

std::vector<std::string> texts(const std::vector<LogLine>& lines, log::Level level, std::string_view about = "") {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.level == level && l.text.find(about) != std::string::npos) out.push_back(l.text);
  return out;
}

// The first buffer at `first`, then `per_second` samples each second in ten 100 ms buffers for
// `seconds` seconds.
std::vector<LogLine> feed_rate(MicMonitor& m, std::size_t per_second, int seconds, MonoClock::time_point first = kT0) {
  std::vector<LogLine> all;
  const std::vector<float> buffer(per_second / 10, 0.0f);
  for (int tick = 0; tick <= seconds * 10; ++tick) {
    auto lines = observe_mic_buffer(m, buffer, first + tick * 100ms);
    all.insert(all.end(), lines.begin(), lines.end());
  }
  return all;
}

// The rate is measured from the first buffer on: a device that takes two seconds to deliver it
// (the rig's sound server does) has not drifted, and a slow clock after such a start still shows.
TEST(MicMonitor, WarnsAboutRateDriftAboveTwoPercentAfterFiveSeconds) {
  struct Case {
    std::size_t delivered;
    int seconds;
    std::chrono::milliseconds first_buffer_after;  // the device was opened at kT0
    std::vector<std::string> warnings;
  };
  const std::string slow =
      "[mic] session=s1 sample rate drift detected: observed 47000Hz vs configured 48000Hz (2.1% drift)";
  for (const Case& c : {
           Case{47000, 5, 0ms, {slow}},
           Case{47100, 5, 0ms, {}},
           Case{47000, 4, 0ms, {}},  // not yet 5 s: nothing
           Case{48000, 10, 0ms, {}},
           Case{48000, 6, 2000ms, {}},
           Case{47000, 6, 2000ms, {slow}},
       }) {
    MicMonitor m = make_mic_monitor("s1", 48000);
    EXPECT_EQ(texts(feed_rate(m, c.delivered, c.seconds, kT0 + c.first_buffer_after), log::Level::Warn), c.warnings)
        << c.delivered << " after " << c.first_buffer_after.count() << " ms";
  }
}

TEST(MicMonitor, ReportsFirstSoundAndOneSilenceWarningPerQuietStretch) {
  MicMonitor m = make_mic_monitor("s1", 16000);
  const std::vector<float> quiet(320, 0.00005f), loud(320, 0.25f);
  std::vector<LogLine> lines;
  auto at = [&](MonoClock::duration d, const std::vector<float>& b) {
    auto got = observe_mic_buffer(m, b, kT0 + d);
    lines.insert(lines.end(), got.begin(), got.end());
  };
  at(0s, quiet);
  at(1s, quiet);  // 12 s of quiet before any sound never warns
  at(12s, quiet);
  at(13s, loud);
  at(14s, quiet);
  at(22900ms, quiet);  // 9.9 s after the sound: not yet
  at(23s, quiet);      // 10 s: warned once
  at(30s, quiet);
  at(31s, loud);   // re-arms
  at(45s, quiet);  // warned again
  EXPECT_EQ(
      texts(lines, log::Level::Info),
      std::vector<std::string>{"[mic] session=s1 first non-silent buffer after 3 silent buffers: max|amp|=0.2500"});
  EXPECT_EQ(texts(lines, log::Level::Warn, "silence"),
            std::vector<std::string>(2, "[mic] session=s1 prolonged silence: no audio above threshold for 10s"));
}

TEST(MicMonitor, NeverLoudCaptureLogsNoSoundLines) {
  MicMonitor m = make_mic_monitor("s1", 16000);
  std::vector<LogLine> lines;
  for (int i = 0; i < 300; ++i) {
    auto got = observe_mic_buffer(m, std::vector<float>(320, 0.0001f), kT0 + i * 100ms);
    lines.insert(lines.end(), got.begin(), got.end());
  }
  EXPECT_TRUE(texts(lines, log::Level::Info).empty());
  EXPECT_TRUE(texts(lines, log::Level::Warn, "silence").empty());
}

TEST(MicMonitor, SnapshotsTheLevelEveryHundredBuffers) {
  MicMonitor m = make_mic_monitor("s1", 16000);
  std::vector<LogLine> lines;
  for (int i = 1; i <= 200; ++i) {
    float level = i == 50 ? 0.5f : 0.0f;  // a peak only in the first window
    auto got = observe_mic_buffer(m, std::vector<float>(10, level), kT0 + i * 1ms);
    lines.insert(lines.end(), got.begin(), got.end());
  }
  EXPECT_EQ(texts(lines, log::Level::Trace),
            (std::vector<std::string>{
                "[mic] session=s1 level snapshot: total_buffers=100 window_max|amp|=0.5000 (-6.0 dB)",
                "[mic] session=s1 level snapshot: total_buffers=200 window_max|amp|=0.0000 (-100.0 dB)"}));
}

TEST(ResampleDrops, LoggedOnTheFirstAndEveryThousandth) {
  std::uint64_t drops = 0;
  std::vector<std::uint64_t> logged;
  for (int i = 0; i < 2500; ++i)
    if (auto line = count_resample_drop(drops, "mic")) {
      logged.push_back(drops);
      EXPECT_EQ(line->text, "mic resampler failed (drop #" + std::to_string(drops) + ")");
    }
  EXPECT_EQ(logged, (std::vector<std::uint64_t>{1, 1000, 2000}));
  drops = UINT64_MAX;
  count_resample_drop(drops, "mic");
  EXPECT_EQ(drops, UINT64_MAX);
}

}  // namespace
}  // namespace quenzar::audio
