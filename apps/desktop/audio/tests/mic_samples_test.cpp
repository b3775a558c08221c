// Tests of sample conversion, down-mixing, chunking, resampling and the dating of captured samples.
#include "apps/desktop/audio/mic_resampler.hpp"
#include "apps/desktop/audio/mic_samples.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

namespace quenzar::audio {
namespace {

template <class T>
std::vector<std::byte> bytes_of(std::vector<T> v, std::size_t extra = 0) {
  std::vector<std::byte> out(v.size() * sizeof(T) + extra);
  std::memcpy(out.data(), v.data(), v.size() * sizeof(T));
  return out;
}

TEST(SampleConversion, ScalesEachCapturedFormat) {
  auto i16 = samples_to_float(SampleFormat::I16, bytes_of<std::int16_t>({-32768, 0, 16384, 32767}));
  EXPECT_EQ(i16, (std::vector<float>{-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}));

  auto u16 = samples_to_float(SampleFormat::U16, bytes_of<std::uint16_t>({0, 32768, 49152, 65535}));
  EXPECT_EQ(u16, (std::vector<float>{-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}));

  auto f32 = samples_to_float(SampleFormat::F32, bytes_of<float>({-0.25f, 1.5f}));
  EXPECT_EQ(f32, (std::vector<float>{-0.25f, 1.5f}));

  // A trailing partial sample is not read.
  EXPECT_EQ(samples_to_float(SampleFormat::I16, bytes_of<std::int16_t>({16384}, 1)).size(), 1u);
}

TEST(SampleConversion, OnlyFloatAndSixteenBitAreCapturedAndOthersAreNamed) {
  EXPECT_TRUE(is_capturable(SampleFormat::F32));
  EXPECT_TRUE(is_capturable(SampleFormat::I16));
  EXPECT_TRUE(is_capturable(SampleFormat::U16));
  for (auto [f, name] : {std::pair{SampleFormat::I8, "I8"},
                         {SampleFormat::I32, "I32"},
                         {SampleFormat::I64, "I64"},
                         {SampleFormat::U8, "U8"},
                         {SampleFormat::U32, "U32"},
                         {SampleFormat::U64, "U64"},
                         {SampleFormat::F64, "F64"}}) {
    EXPECT_FALSE(is_capturable(f)) << name;
    EXPECT_EQ(sample_format_name(f), name);
  }
}

TEST(DownMix, AveragesWholeFramesAndDropsAPartialOne) {
  struct Case {
    std::vector<float> in;
    std::size_t channels;
    std::vector<float> out;
  };
  for (const Case& c : {
           Case{{0.5f, -0.5f}, 1, {0.5f, -0.5f}},                        // mono copies
           Case{{0.2f, 0.4f}, 0, {0.2f, 0.4f}},                          // no channel count: copies
           Case{{1.0f, 0.0f, 0.5f, 0.5f}, 2, {0.5f, 0.5f}},              // stereo average
           Case{{1.0f, 0.0f, 0.5f, 0.5f, 0.9f}, 2, {0.5f, 0.5f}},        // partial frame dropped
           Case{{0.3f, 0.3f, 0.6f, 0.0f, 0.0f, 0.0f}, 3, {0.4f, 0.0f}},  // three channels
       }) {
    auto got = to_mono(c.in, c.channels);
    ASSERT_EQ(got.size(), c.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.out[i], 1e-6);
  }
}

TEST(ChunkFrames, IsTwentyMillisecondsButAtLeast160) {
  for (auto [rate, frames] : {std::pair<std::uint32_t, std::size_t>{48000, 960},
                              {44100, 882},
                              {16000, 320},
                              {8000, 160},
                              {4000, 160},
                              {96000, 1920}})
    EXPECT_EQ(chunk_frames(rate), frames) << rate;
}

TEST(PeakAmplitude, IgnoresNanAndIsZeroWhenEmpty) {
  EXPECT_EQ(peak_amplitude(std::vector<float>{}), 0.0f);
  EXPECT_EQ(peak_amplitude(std::vector<float>{0.1f, NAN, -0.7f}), 0.7f);
}

double rms(const std::vector<float>& v, std::size_t from) {
  double s = 0;
  for (std::size_t i = from; i < v.size(); ++i) s += double(v[i]) * v[i];
  return std::sqrt(s / double(v.size() - from));
}

std::size_t rising_crossings(const std::vector<float>& v, std::size_t from) {
  std::size_t n = 0;
  for (std::size_t i = from + 1; i < v.size(); ++i) n += (v[i - 1] < 0.0f && v[i] >= 0.0f);
  return n;
}

// One second of a 440 Hz tone at amplitude 0.5 through the converter in 20 ms chunks: about
// 320 samples per chunk, 16,000 in all (less the filter's delay), same level and pitch.
TEST(Resampler, ConvertsToSixteenKilohertzKeepingLevelAndPitch) {
  for (std::uint32_t rate : {48000u, 44100u}) {
    const std::size_t chunk = chunk_frames(rate);
    auto conv = Resampler::create(rate, chunk);
    ASSERT_TRUE(conv.ok()) << conv.error().full();
    std::vector<float> out;
    std::size_t last_len = 0;
    for (std::size_t c = 0; c < rate / chunk; ++c) {
      std::vector<float> in(chunk);
      for (std::size_t i = 0; i < chunk; ++i)
        in[i] = 0.5f * std::sin(2 * std::numbers::pi * 440.0 * double(c * chunk + i) / rate);
      auto got = conv.value().process(in);
      ASSERT_TRUE(got.ok()) << got.error().full();
      last_len = got.value().size();
      out.insert(out.end(), got.value().begin(), got.value().end());
    }
    EXPECT_NEAR(double(last_len), 320.0, 2.0) << rate;
    EXPECT_GT(out.size(), 15500u) << rate;
    EXPECT_LE(out.size(), 16000u) << rate;
    EXPECT_NEAR(rms(out, 1600), 0.5 / std::sqrt(2.0), 0.01) << rate;
    // 440 rising zero crossings per second; over the last (out.size() - 1600) samples:
    const double seconds = double(out.size() - 1600) / 16000.0;
    EXPECT_NEAR(double(rising_crossings(out, 1600)) / seconds, 440.0, 5.0) << rate;
  }
}

// A stream's samples dated from readings of what had been captured beyond the next one to read.
// A reading sees what has arrived only: a thread held up for 300 ms reads a backlog that was still
// on its way, which reads as new audio, and the earliest reading of the last two seconds keeps its
// dates, also when the backlog is read over 100 ms or its readings in a burst agree on a later
// start. A device clock that runs slow is followed once the earlier readings are two seconds old.
// A stream that paused for 500 ms is followed once its readings, four at least, have agreed on its
// later start for 100 ms.
TEST(StreamDates, DateSamplesByTheirPlaceFromTheEarliestRecentReading) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point(1000s);
  struct Reading {
    std::chrono::milliseconds at;
    std::int64_t position, behind;  // at 16 kHz
  };
  // Readings every 20 ms of a steady stream from `from` to `to`, its start moved on by `shift`.
  auto steady = [](std::chrono::milliseconds from, std::chrono::milliseconds to, std::chrono::milliseconds shift) {
    std::vector<Reading> out;
    for (auto at = from; at <= to; at += 20ms) out.push_back({at, (at - shift).count() * 16, 0});
    return out;
  };
  auto join = [](std::vector<Reading> a, const std::vector<Reading>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<Reading> readings;
    std::int64_t position;  // the sample dated after the readings
    std::chrono::milliseconds date;
  } cases[] = {
      {"a steady stream", steady(20ms, 200ms, 0ms), 3200, 200ms},
      {"what is held counted", {{20ms, 0, 320}, {40ms, 320, 320}}, 320, 20ms},
      {"a reading taken late", {{20ms, 320, 0}, {40ms, 640, 0}, {90ms, 960, 0}}, 960, 60ms},
      {"a backlog read late",
       {{20ms, 320, 0}, {40ms, 640, 0}, {340ms, 960, 160}, {341ms, 1280, 160}, {342ms, 1600, 0}},
       1600,
       100ms},
      {"a backlog read over 100 ms",
       join(steady(20ms, 200ms, 0ms), {{500ms, 3520, 0},
                                       {520ms, 4800, 0},
                                       {540ms, 6080, 0},
                                       {560ms, 7360, 0},
                                       {580ms, 8640, 0},
                                       {600ms, 9600, 0}}),
       9600, 600ms},
      {"a slow device clock, followed after two seconds",
       {{20ms, 320, 0}, {2500ms, 640, 0}, {2520ms, 960, 0}},
       960,
       2520ms},
      {"a pause of 500 ms, two readings in", join(steady(20ms, 200ms, 0ms), steady(720ms, 740ms, 500ms)), 3840, 240ms},
      {"a pause of 500 ms, four readings over 60 ms", join(steady(20ms, 200ms, 0ms), steady(720ms, 780ms, 500ms)), 4480,
       280ms},
      {"a pause of 500 ms, six readings over 100 ms", join(steady(20ms, 200ms, 0ms), steady(720ms, 820ms, 500ms)), 5120,
       820ms},
      // Each reading of the burst sees a millisecond more: they agree on a start 300 ms late.
      {"a backlog read in a burst that agrees on a later start",
       join(steady(20ms, 200ms, 0ms),
            {{500ms, 3200, 0}, {501ms, 3216, 0}, {502ms, 3232, 0}, {503ms, 3248, 0}, {504ms, 3264, 0}}),
       3264, 204ms},
  };
  for (const auto& c : cases) {
    StreamDates dates(16000);
    for (const auto& r : c.readings) dates.reading(t0 + r.at, r.position, r.behind);
    EXPECT_EQ(dates.date(c.position), t0 + c.date) << c.name;
  }
  StreamDates dates(16000);
  dates.reading(t0 + 20ms, 320, 0);
  dates.restart();  // an overrun: the count starts again
  EXPECT_FALSE(dates.dated());
  dates.reading(t0 + 540ms, 320, 0);
  EXPECT_EQ(dates.date(0), t0 + 520ms);
}

TEST(Resampler, RejectsAChunkOfTheWrongSize) {
  auto conv = Resampler::create(48000, 960);
  ASSERT_TRUE(conv.ok());
  EXPECT_FALSE(conv.value().process(std::vector<float>(100)).ok());
  EXPECT_FALSE(Resampler::create(0, 960).ok());
}

}  // namespace
}  // namespace quenzar::audio
