// The microphone stream's diagnostics: rate drift, first sound, long silence and level snapshots.
#include "apps/desktop/audio/mic_monitor.hpp"
#include "apps/desktop/audio/mic_samples.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace quenzar::audio {

// Folds each microphone buffer into running figures and returns log lines when one of them crosses
// a limit. All state between calls sits in the MicMonitor, and observe_mic_buffer runs three
// checks on it that do not affect one another: the rate window, the sound and silence flags, and
// the level window. Buffers must be passed in capture order with a clock that does not go back,
// since the checks subtract earlier times from the present one. count_resample_drop stands apart
// and works on a counter the caller owns.
MicMonitor make_mic_monitor(std::string session_id, std::uint32_t device_rate) {
  MicMonitor m;
  m.session_id = std::move(session_id);
  m.device_rate = device_rate;
  return m;
}

namespace {
// Truncates, so 4.9 s counts as 4 and a limit is reached only once its last second is complete.
std::int64_t whole_seconds(MonoClock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}
}  // namespace

std::vector<LogLine> observe_mic_buffer(MicMonitor& m, std::span<const float> buffer, MonoClock::time_point now) {
  std::vector<LogLine> lines;
  const float peak = peak_amplitude(buffer);
  ++m.total_buffers;
  m.window_max = std::max(m.window_max, peak);

  if (!m.rate_check_start) {
    m.rate_check_start = now;
  } else {
    m.rate_check_samples += buffer.size();
  }
  if (whole_seconds(now - *m.rate_check_start) >= 5) {
    // At least 5 s here, so the division is sound. With 48000 configured, 230400 samples in 5 s
    // give 46080 Hz, a drift of 4.0%, which is reported.
    const double elapsed = std::chrono::duration<double>(now - *m.rate_check_start).count();
    const double observed = static_cast<double>(m.rate_check_samples) / elapsed;
    const double rate = static_cast<double>(m.device_rate);
    const double drift = std::fabs(observed - rate) / rate;
    if (drift > 0.02) {
      lines.push_back(
          {log::Level::Warn, fmt::format("[mic] session={} sample rate drift detected: observed {:.0f}Hz vs configured "
                                         "{}Hz ({:.1f}% drift)",
                                         m.session_id, observed, m.device_rate, drift * 100.0)});
    }
    m.rate_check_start = now;
    m.rate_check_samples = 0;
  }

  if (peak > kSilenceThreshold) {
    if (!m.seen_sound) {
      // total_buffers already includes this buffer, hence the minus one.
      lines.push_back({log::Level::Info,
                       fmt::format("[mic] session={} first non-silent buffer after {} silent buffers: max|amp|={:.4f}",
                                   m.session_id, m.total_buffers - 1, peak)});
      m.seen_sound = true;
    }
    m.last_sound_at = now;
    m.silence_warned = false;
  } else if (m.seen_sound && !m.silence_warned && whole_seconds(now - m.last_sound_at) >= 10) {
    // Warns once per silent stretch: only a later sound clears the flag.
    m.silence_warned = true;
    lines.push_back(
        {log::Level::Warn,
         fmt::format("[mic] session={} prolonged silence: no audio above threshold for {}s", m.session_id, 10)});
  }

  if (++m.window_buffers == 100) {
    // Guards log10 against zero; 0.00001 is exactly where the formula reaches -100 dB.
    const double db = m.window_max <= 0.00001f ? -100.0 : std::max(-100.0, 20.0 * std::log10(m.window_max));
    lines.push_back({log::Level::Trace,
                     fmt::format("[mic] session={} level snapshot: total_buffers={} window_max|amp|={:.4f} ({:.1f} dB)",
                                 m.session_id, m.total_buffers, m.window_max, db)});
    m.window_max = 0.0f;
    m.window_buffers = 0;
  }
  return lines;
}

std::optional<LogLine> count_resample_drop(std::uint64_t& drops, std::string_view what) {
  if (drops < std::numeric_limits<std::uint64_t>::max()) ++drops;
  if (drops == 1 || drops % 1000 == 0)
    return LogLine{log::Level::Warn, fmt::format("{} resampler failed (drop #{})", what, drops)};
  return std::nullopt;
}

}  // namespace quenzar::audio
