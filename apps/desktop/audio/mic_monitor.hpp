#pragma once
// Diagnostics of a running microphone stream: sample-rate drift, the first sound, prolonged
// silence and a level snapshot every 100 buffers. Pure bookkeeping: it is handed the time and
// returns the lines to log, so it can be driven with a test clock.
#include "platform/log/log.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quenzar::audio {

using MonoClock = std::chrono::steady_clock;

struct LogLine {
  log::Level level;
  std::string text;
};

struct MicMonitor {
  std::string session_id;
  std::uint32_t device_rate = 0;
  std::uint64_t total_buffers = 0;
  float window_max = 0.0f;
  std::uint32_t window_buffers = 0;
  bool seen_sound = false;
  MonoClock::time_point last_sound_at{};
  bool silence_warned = false;
  // Opened by the first buffer: a device may deliver its first buffer a second or two after it
  // was opened, and that wait is not a slow clock. Samples are counted from the next buffer on.
  std::optional<MonoClock::time_point> rate_check_start;
  std::uint64_t rate_check_samples = 0;
};

inline constexpr float kSilenceThreshold = 0.0001f;

MicMonitor make_mic_monitor(std::string session_id, std::uint32_t device_rate);

// Accounts one buffer from the device and returns the lines it gives rise to.
std::vector<LogLine> observe_mic_buffer(MicMonitor& m, std::span<const float> buffer, MonoClock::time_point now);

// Counts one chunk the converter rejected (saturating) and returns the WARN line to log on the
// 1st drop and every 1,000th: "<what> resampler failed (drop #n)".
std::optional<LogLine> count_resample_drop(std::uint64_t& drops, std::string_view what);

}  // namespace quenzar::audio
