#pragma once
// Turning what an input device delivers into mono 32-bit float samples, and those into chunks that
// know when they were captured. Plain values; each is used on one thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quenzar::audio {

// Sample formats a device may offer; only the first three are captured.
enum class SampleFormat { F32, I16, U16, I8, I32, I64, U8, U32, U64, F64 };

// "F32", "I16", ... as shown in "unsupported sample format: {}".
std::string_view sample_format_name(SampleFormat format);
bool is_capturable(SampleFormat format);

// Native-endian interleaved samples to float: I16 / 32768, (U16 - 32768) / 32768, F32 as is.
// `bytes` holds whole samples of `format` (a trailing partial sample is ignored).
std::vector<float> samples_to_float(SampleFormat format, std::span<const std::byte> bytes);

// Averages the channels of each whole frame; fewer than 2 channels copies. Trailing samples of
// a partial frame are dropped.
std::vector<float> to_mono(std::span<const float> interleaved, std::size_t channels);

// Device-rate samples converted at a time: rate / 50, at least 160 (about 20 ms).
std::size_t chunk_frames(std::uint32_t rate);

// Largest absolute sample; NaN samples are ignored and an empty buffer gives 0.
float peak_amplitude(std::span<const float> samples);

// How long `samples` last at `rate`.
std::chrono::nanoseconds samples_duration(std::int64_t samples, std::uint32_t rate);

// Dates a stream's samples by their place in it, from readings of the clock and of how much had
// been captured beyond the next sample to be read. A reading sees only what has arrived where it
// looks (a device's ring buffer, a sound server stream's buffer here): audio still on its way (in a
// socket, the server's queue, a device's own FIFO) is not seen, so a thread that was held up and
// then reads a backlog would date it as new. The earliest reading of the last two seconds stands,
// which keeps a backlog at the moments it was captured and follows a device clock that drifts.
// A stream that paused (a suspended source) goes on later than its count says: once its newest
// readings, four at least and over 100 ms, agree within a frame on a later start, that start stands
// (a backlog is read in a burst, and its readings come closer to the standing start as it is read).
// After an overrun, which loses samples, the caller starts afresh.
class StreamDates {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit StreamDates(std::uint32_t rate) : rate_(rate) {}
  // At `at`, `behind` samples had been captured after sample `position` (counted from the stream's
  // start), the next one to be read.
  void reading(TimePoint at, std::int64_t position, std::int64_t behind);
  // When sample `position` was captured (meaningless before the first reading).
  TimePoint date(std::int64_t position) const;
  bool dated() const { return !readings_.empty(); }
  void restart() { readings_.clear(); }

 private:
  TimePoint first() const;
  std::uint32_t rate_;
  std::vector<std::pair<TimePoint, TimePoint>> readings_;  // when read, when sample 0 was captured
};

// Device-rate blocks, each with the capture time of its first sample, taken out in chunks of a
// fixed size, each with the capture time of its own first sample: the time of the block that
// sample came in, plus its place in that block. A block's time is passed on as it was read, so a
// gap between blocks (an overrun, a device that paused) shows in the chunks' times.
class TimedChunks {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  TimedChunks(std::size_t chunk, std::uint32_t rate) : chunk_(chunk), rate_(rate) { pending_.reserve(2 * chunk); }
  void push(std::span<const float> block, TimePoint captured_at);
  // The next whole chunk (valid until the next call) and its time; false when less is held.
  bool take(std::span<const float>& chunk, TimePoint& at);

 private:
  TimePoint time_of(std::size_t index) const;
  std::size_t chunk_, head_ = 0, newest_ = 0;  // chunks taken up to `head_`; the newest block from `newest_`
  std::uint32_t rate_;
  std::vector<float> pending_;
  TimePoint first_at_{}, newest_at_{};  // of pending_[0] and of the newest block
};

}  // namespace quenzar::audio
