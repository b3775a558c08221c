// Turning a device's buffers into mono float samples and those into chunks dated by their capture time.
#include "apps/desktop/audio/mic_samples.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quenzar::audio {

// Takes device bytes to floats, floats to mono, and mono blocks to fixed-size chunks that carry a
// capture time. The conversions keep no state, while StreamDates and TimedChunks carry theirs from
// call to call. StreamDates reduces each clock reading to the moment sample 0 would have been
// captured and dates other positions from that start; TimedChunks takes such a time with each
// pushed block and works out the time of each chunk from it.
std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F64:
      return "F64";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

bool is_capturable(SampleFormat format) {
  return format == SampleFormat::F32 || format == SampleFormat::I16 || format == SampleFormat::U16;
}

namespace {
template <class T, class F>
std::vector<float> convert(std::span<const std::byte> bytes, F f) {
  const std::size_t n = bytes.size() / sizeof(T);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    T v;
    // Copied out because the bytes need not be aligned for T.
    std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
    out[i] = f(v);
  }
  return out;
}
}  // namespace

std::vector<float> samples_to_float(SampleFormat format, std::span<const std::byte> bytes) {
  switch (format) {
    case SampleFormat::F32:
      return convert<float>(bytes, [](float v) { return v; });
    case SampleFormat::I16:
      return convert<std::int16_t>(bytes, [](std::int16_t v) { return static_cast<float>(v) / 32768.0f; });
    // The midpoint 32768 becomes 0 and the lowest value, 0, becomes -1.
    case SampleFormat::U16:
      return convert<std::uint16_t>(bytes,
                                    [](std::uint16_t v) { return (static_cast<float>(v) - 32768.0f) / 32768.0f; });
    default:
      return {};
  }
}

std::vector<float> to_mono(std::span<const float> interleaved, std::size_t channels) {
  // Also catches 0 channels, which would otherwise divide by zero below.
  if (channels < 2) return {interleaved.begin(), interleaved.end()};
  const std::size_t frames = interleaved.size() / channels;
  std::vector<float> out(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    out[f] = sum / static_cast<float>(channels);
  }
  return out;
}

std::size_t chunk_frames(std::uint32_t rate) {
  // 48000 gives 960 and 44100 gives 882; below 8000 the floor of 160 makes a chunk last longer
  // than 20 ms.
  const std::size_t n = rate / 50;
  return n < 160 ? 160 : n;
}

float peak_amplitude(std::span<const float> samples) {
  float peak = 0.0f;
  for (float s : samples) {
    if (std::isnan(s)) continue;
    peak = std::max(peak, std::fabs(s));
  }
  return peak;
}

std::chrono::nanoseconds samples_duration(std::int64_t samples, std::uint32_t rate) {
  return std::chrono::nanoseconds(samples * 1'000'000'000 / static_cast<std::int64_t>(rate == 0 ? 1 : rate));
}

// A reading taken late implies a start that is too late, so the smallest one is nearest the truth.
StreamDates::TimePoint StreamDates::first() const {
  TimePoint earliest = TimePoint::max();
  for (const auto& r : readings_) earliest = std::min(earliest, r.second);
  return readings_.empty() ? TimePoint{} : earliest;
}

void StreamDates::reading(TimePoint at, std::int64_t position, std::int64_t behind) {
  using namespace std::chrono_literals;
  // At 48000 Hz, position 4800 with 480 behind puts the start 110 ms before the reading.
  readings_.emplace_back(at, at - samples_duration(position + behind, rate_));
  std::erase_if(readings_, [&](const auto& r) { return at - r.first > 2s; });
  // A pause: the newest readings, four at least and over 100 ms of the clock, agree within a
  // frame on a start later than the one that stands. A backlog read in a burst does not hold
  // that long, and its readings move towards the standing start as it is read.
  const auto frame = samples_duration(rate_ / 50, rate_);
  // Taken with the new reading included: if that one is the earliest, the loop below ends on its
  // first step.
  const TimePoint standing = first();
  TimePoint low = TimePoint::max(), high = TimePoint::min();
  std::size_t agreeing = 0;
  for (auto r = readings_.rbegin(); r != readings_.rend(); ++r) {
    low = std::min(low, r->second);
    high = std::max(high, r->second);
    // The run must be unbroken from the newest reading back, so one that strays or sits near the
    // standing start ends the search.
    if (high - low > frame || low - standing <= frame) break;
    if (++agreeing >= 4 && at - r->first >= 100ms) {
      // r.base() - 1 is the element r points to, so it stays and only older readings go; first()
      // then follows the later start.
      readings_.erase(readings_.begin(), r.base() - 1);
      return;
    }
  }
}

StreamDates::TimePoint StreamDates::date(std::int64_t position) const {
  return first() + samples_duration(position, rate_);
}

TimedChunks::TimePoint TimedChunks::time_of(std::size_t index) const {
  if (index >= newest_) return newest_at_ + samples_duration(static_cast<std::int64_t>(index - newest_), rate_);
  return first_at_ + samples_duration(static_cast<std::int64_t>(index), rate_);
}

void TimedChunks::push(std::span<const float> block, TimePoint captured_at) {
  if (head_ > 0) {
    // Must come before head_ and newest_ change, as time_of reads both. With 1000 samples held and
    // 960 taken, 40 remain and first_at_ moves on by 960 samples.
    first_at_ = time_of(head_);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  if (pending_.empty()) first_at_ = captured_at;
  newest_ = pending_.size();
  newest_at_ = captured_at;
  pending_.insert(pending_.end(), block.begin(), block.end());
}

bool TimedChunks::take(std::span<const float>& chunk, TimePoint& at) {
  // head_ never passes the size, so the unsigned subtraction cannot wrap.
  if (pending_.size() - head_ < chunk_) return false;
  at = time_of(head_);
  chunk = std::span<const float>(pending_.data() + head_, chunk_);
  head_ += chunk_;
  return true;
}

}  // namespace quenzar::audio
