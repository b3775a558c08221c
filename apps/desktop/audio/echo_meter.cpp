// The echo meter: how loud and how late the far end still is in the cleaned microphone, for the meeting log.
#include "apps/desktop/audio/echo_meter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quenzar::audio {

// Appends until full; from then on index points at the oldest value, which is overwritten. With
// capacity 3 the fourth push lands in slot 0. Capacity must be above zero, as the index is taken
// modulo it.
void RollingWindow::push(float v) {
  if (values.size() < capacity) {
    values.push_back(v);
  } else {
    values[index] = v;
  }
  index = (index + 1) % capacity;
}

EchoMeter::EchoMeter() {
  // log10(0 + 1e-10) is -10, so slots not yet written read as silent frames.
  far_log.fill(-10.0f);
  mic_log.fill(-10.0f);
  floor_window.values.reserve(100);
  echo_window.values.reserve(50);
  // Sized for the larger of the two windows, so order_stat can copy either one without allocating.
  scratch.reserve(100);
}

namespace {

float mean_square(const float* f) {
  float s = 0;
  for (std::size_t i = 0; i < EchoMeter::kFrame; ++i) s += f[i] * f[i];
  return s / static_cast<float>(EchoMeter::kFrame);
}

// The value at `pos` of the window in ascending order, worked out in the preallocated scratch.
float order_stat(std::vector<float>& scratch, const RollingWindow& w, std::size_t pos) {
  // Works on a copy because nth_element reorders its input, while the window needs its order to
  // find the oldest value. pos must be below the window's size.
  scratch.assign(w.values.begin(), w.values.end());
  std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(pos), scratch.end());
  return scratch[pos];
}

}  // namespace

void push_chunk(EchoMeter& m, std::span<const float> mic, std::span<const float> far) {
  // Samples past the last whole frame common to both lanes are ignored. The chunk stage below
  // counts ten frames per call, so its positions hold only when each call brings 1600 samples per
  // lane.
  const std::size_t frames = std::min(mic.size(), far.size()) / EchoMeter::kFrame;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint64_t t = m.frame_count;
    const std::size_t pos = t % EchoMeter::kRing;
    float mm = mean_square(mic.data() + i * EchoMeter::kFrame);
    float fm = mean_square(far.data() + i * EchoMeter::kFrame);
    m.mic_ms[pos] = mm;
    m.mic_log[pos] = std::log10(mm + 1e-10f);
    m.far_ms[pos] = fm;
    m.far_log[pos] = std::log10(fm + 1e-10f);
    m.frame_count = t + 1;
    // Far frame t - 100 is paired with mic frames t - 200 to t, so index k means the mic is k -
    // 100 frames behind. Waiting for t = 200 keeps the oldest frame number from going below zero.
    if (t >= 200) {
      const std::size_t r = (t - 100) % EchoMeter::kRing;
      if (10.0f * std::log10(m.far_ms[r] + 1e-10f) >= -45.0f) {
        const double x = m.far_log[r];
        ++m.accumulated_frames;
        for (std::size_t k = 0; k < EchoMeter::kLags; ++k) {
          const double y = m.mic_log[(t - 200 + k) % EchoMeter::kRing];
          // A mic frame louder than the far frame is left out of this lag's sums, so n can differ
          // between lags.
          if (y > x) continue;
          auto& a = m.lags[k];
          a.n += 1;
          a.sx += x;
          a.sxx += x * x;
          a.sy += y;
          a.syy += y * y;
          a.sxy += x * y;
        }
      }
    }
  }

  m.chunk_count += 1;
  if (m.chunk_count < 11) return;
  // The far chunk measured is ten chunks old, so that mic frames up to 100 later have already
  // arrived. At chunk_count 31, f0 is 200; with k = 130 the mic frames are 230 to 239.
  const std::uint64_t base = m.chunk_count - 11;
  const std::uint64_t f0 = 10 * base;
  const std::uint64_t k = best_lag(m).value_or(100);
  if (f0 + k < 100) return;
  const std::uint64_t m0 = f0 + k - 100;
  double far_mean = 0, mic_mean = 0;
  for (std::uint64_t j = 0; j < 10; ++j) {
    far_mean += m.far_ms[(f0 + j) % EchoMeter::kRing];
    mic_mean += m.mic_ms[(m0 + j) % EchoMeter::kRing];
  }
  far_mean /= 10;
  mic_mean /= 10;
  const double far_db = 10.0 * std::log10(far_mean + 1e-10);

  if (base >= 5 && far_db < -60.0) {
    m.floor_window.push(static_cast<float>(mic_mean));
    if (m.floor_window.values.size() >= 10) {
      // Takes a low order statistic, so a few loud chunks do not lift the floor: with 10 values it
      // is the third smallest, with 100 the twenty-first.
      m.floor = order_stat(m.scratch, m.floor_window, m.floor_window.values.size() / 5);
      m.floor_known = true;
    }
  }
  if (far_db >= -45.0 && m.floor_known) {
    m.measured_chunks += 1;
    const double excess = mic_mean - m.floor;
    const float echo_db = static_cast<float>(10.0 * std::log10(std::max(excess, 1e-10) / far_mean));
    m.echo_window.push(echo_db);
    const float median = order_stat(m.scratch, m.echo_window, m.echo_window.values.size() / 2);
    // The median already includes this chunk. One more than 10 dB above it is not summed, but
    // stays in the window and influences later medians.
    if (echo_db <= median + 10.0f) {
      m.kept_chunks += 1;
      m.sum_far += far_mean;
      // Summed without clamping, so chunks below the floor offset those above it.
      m.sum_excess += excess;
      m.sum_floor += m.floor;
    }
  }
}

double lag_correlation(const EchoMeter& m, std::size_t k) {
  const auto& a = m.lags[k];
  // Pearson correlation from the running sums, with both variances scaled by n squared. Zero or
  // one pair gives no variance, hence the result 0 instead of a division by zero.
  const double vx = a.n * a.sxx - a.sx * a.sx, vy = a.n * a.syy - a.sy * a.sy;
  if (vx > 0 && vy > 0) return (a.n * a.sxy - a.sx * a.sy) / std::sqrt(vx * vy);
  return 0;
}

std::optional<std::size_t> best_lag(const EchoMeter& m) {
  std::optional<std::size_t> best;
  // Starting at 0 with a strict comparison accepts only positive correlations, and the smallest
  // index wins a tie.
  double best_r = 0;
  for (std::size_t k = 0; k < EchoMeter::kLags; ++k) {
    double r = lag_correlation(m, k);
    if (r > best_r) {
      best_r = r;
      best = k;
    }
  }
  return best;
}

double lag_contrast(const EchoMeter& m, std::size_t k) {
  double other = -std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < EchoMeter::kLags; ++j) {
    // Close neighbours correlate almost as well as the peak itself, so they are not rivals: for k
    // = 120, lags 101 to 139 are skipped. Subtracting the smaller index avoids unsigned
    // wraparound.
    if ((j > k ? j - k : k - j) < 20) continue;
    double r = lag_correlation(m, j);
    if (!std::isnan(r)) other = std::max(other, r);
  }
  return lag_correlation(m, k) - other;
}

EchoEstimate estimate(EchoMeter& m) {
  if (m.kept_chunks < 30) return echo::NotMeasured{};
  // An excess below about 41% of the floor yields only an upper bound. With sum_floor 1,
  // sum_excess 0.2 and sum_far 100, the limit 0.4125 is used and the result is AtMost about -23.8
  // dB.
  const double limit = m.sum_floor * 0.4125375446227544;
  const float db = static_cast<float>(10.0 * std::log10(std::max(std::max(m.sum_excess, limit) / m.sum_far, 1e-10)));
  auto lag = best_lag(m);
  const bool detected = m.accumulated_frames >= 300 && lag && lag_contrast(m, *lag) >= 0.1;
  if (detected && m.sum_excess >= limit) return echo::Detected{db};
  return echo::AtMost{db};
}

std::string format_echo_db(const EchoEstimate& e) {
  if (auto* d = std::get_if<echo::Detected>(&e)) return fmt::format("{:.1f}", d->db);
  if (auto* a = std::get_if<echo::AtMost>(&e)) return fmt::format("<{:.1f}", a->db);
  return "na";
}

std::string echo_summary_line(EchoMeter& m, OutputRoute route, const std::optional<MicPath>& path) {
  auto lag = best_lag(m);
  // Index 130 becomes 300 ms and index 90 becomes -100 ms, the mic leading. 0 is also printed when
  // no lag was found.
  long long lag_ms = lag ? (static_cast<long long>(*lag) - 100) * 10 : 0;
  double contrast = lag ? lag_contrast(m, *lag) : 0.0;
  return fmt::format(
      "mic: echo summary echo_db={} measured_s={:.1f} far_end_s={:.1f} lag_ms={} contrast={:.2f} route={} {}",
      format_echo_db(estimate(m)), m.kept_chunks * 0.1, m.measured_chunks * 0.1, lag_ms, contrast, route_word(route),
      format_mic_path_fields(path ? &*path : nullptr));
}

void write_echo_summary(EchoMeter& m, OutputRoute route, const std::optional<MicPath>& path,
                        std::optional<MeetingLog>& log) {
  if (log) meeting_log_line(*log, echo_summary_line(m, route, path));
}

}  // namespace quenzar::audio
