/*
 * Correlates the log levels of both lanes over a range of delays, then compares mic energy with
 * far-end energy at the best delay. push_chunk feeds one EchoMeter, which holds all the state;
 * estimate and echo_summary_line read the totals at the end. A noise floor learned while the far
 * end is quiet must exist before any echo is measured.
 */
#pragma once
// Estimates, for the meeting log only, how loud the far end still is in the processed
// microphone lane, at which delay the microphone follows it and how clearly that delay stands out.
#include "apps/desktop/audio/capture_thread.hpp"
#include "apps/desktop/audio/meeting_log.hpp"
#include "apps/desktop/audio/route_probe.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quenzar::audio {

struct RollingWindow {
  std::size_t capacity = 0;
  std::vector<float> values;
  std::size_t index = 0;
  void push(float v);
};

namespace echo {
struct NotMeasured {};
struct Detected {
  float db;
};
struct AtMost {
  float db;
};
}  // namespace echo
using EchoEstimate = std::variant<echo::NotMeasured, echo::Detected, echo::AtMost>;

// Count, sums, squares and cross products of one lag's level pairs (x far, y mic), enough to
// compute a correlation without keeping the pairs.
struct LagAccumulator {
  double n = 0, sx = 0, sxx = 0, sy = 0, syy = 0, sxy = 0;
};

struct EchoMeter {
  // The ring just covers the longest reach: a far chunk ten chunks old, with its mic counterpart
  // up to 100 frames earlier or later, spans 100 + 100 + 10 frames.
  static constexpr std::size_t kRing = 210, kLags = 201, kFrame = 160;
  std::array<float, kRing> far_ms{}, far_log{}, mic_ms{}, mic_log{};
  std::array<LagAccumulator, kLags> lags{};
  std::uint64_t accumulated_frames = 0;
  RollingWindow floor_window{100, {}, 0};
  bool floor_known = false;
  float floor = 0;
  RollingWindow echo_window{50, {}, 0};
  std::vector<float> scratch;
  std::uint64_t frame_count = 0, chunk_count = 0;
  // Kept chunks are the measured ones that passed the outlier test; only they enter the three
  // sums.
  std::uint64_t measured_chunks = 0, kept_chunks = 0;
  double sum_far = 0, sum_excess = 0, sum_floor = 0;

  EchoMeter();
};

void push_chunk(EchoMeter& m, std::span<const float> mic, std::span<const float> far);
EchoEstimate estimate(EchoMeter& m);
std::optional<std::size_t> best_lag(const EchoMeter& m);
double lag_correlation(const EchoMeter& m, std::size_t k);
double lag_contrast(const EchoMeter& m, std::size_t k);
std::string format_echo_db(const EchoEstimate& e);
std::string echo_summary_line(EchoMeter& m, OutputRoute route, const std::optional<MicPath>& path);
void write_echo_summary(EchoMeter& m, OutputRoute route, const std::optional<MicPath>& path,
                        std::optional<MeetingLog>& log);

}  // namespace quenzar::audio
