// The system-audio capture thread: a PulseAudio monitor source read into dated 16 kHz mono frames.
#include "apps/desktop/audio/loopback/linux.hpp"

#include "apps/desktop/audio/mic_monitor.hpp"
#include "apps/desktop/audio/mic_resampler.hpp"
#include "apps/desktop/audio/mic_samples.hpp"
#include "platform/pulse/pulse.hpp"
#include "platform/log/log.hpp"

#include <pulse/stream.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

namespace quenzar::audio {

namespace {

constexpr std::string_view kLogTarget = "quenzar_hud_lib::audio::loopback::linux";

struct StreamRelease {
  void operator()(pa_stream* s) const {
    if (!s) return;
    pa_stream_disconnect(s);
    pa_stream_unref(s);
  }
};
using StreamPtr = std::unique_ptr<pa_stream, StreamRelease>;

enum class End { Stopped, PipelineGone };

// A reading of the clock and of what is readable taken further apart than this was interrupted
// (the thread was preempted between them): it says little about when the audio was captured.
constexpr auto kReadingSpread = std::chrono::milliseconds(2);

Result<End> record(const std::string& source, Sender<CapturedFrame>& frames, Receiver<Unit>& stop) {
  auto connected = pulse::pulse_connect();
  if (!connected) return connected.error();
  pulse::PulseConnection& conn = connected.value();

  const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kTargetRate, 1};
  // Declared after the connection so that it is released first.
  StreamPtr stream(pa_stream_new(conn.context(), "System audio", &format, nullptr));
  if (!stream) return Error("pulse record stream");
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = 1280;  // 20 ms of mono float at 16 kHz
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_FIX_RATE);
  if (int r = pa_stream_connect_record(stream.get(), source.c_str(), &attr, flags); r != 0)
    return Error(fmt::format("pulse record {}: {}", source, r));

  bool ready = false;
  std::uint32_t rate = kTargetRate;
  std::optional<Resampler> converter;
  std::optional<TimedChunks> pending;
  // The stream's samples are dated by their place in it: what is readable here had been captured
  // by the moment it is read (what is still in the socket or the server's queue, older still).
  std::optional<StreamDates> dates;
  std::int64_t position = 0;  // samples read so far
  std::uint64_t resample_drops = 0;
  for (;;) {
    // Either a stop value or a closed stop channel ends the capture: whoever owned the sender
    // is gone or wants it over, and nobody else could stop this thread later.
    if (stop.try_recv().status != RecvStatus::Empty) return End::Stopped;
    if (auto st = pulse::pulse_iterate(conn); !st) return st.error();
    switch (pa_stream_get_state(stream.get())) {
      case PA_STREAM_UNCONNECTED:
      case PA_STREAM_CREATING:
        continue;
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED:
        return Error(fmt::format("pulse record {}: stream ended", source));
      case PA_STREAM_READY:
        break;
    }
    if (!ready) {
      ready = true;
      const pa_sample_spec* got = pa_stream_get_sample_spec(stream.get());
      rate = got && got->rate ? got->rate : kTargetRate;
      log::info(kLogTarget, "pulse loopback started; source={} rate={}", source, rate);
      const std::size_t chunk = chunk_frames(rate);
      if (rate != kTargetRate) {
        auto made = Resampler::create(rate, chunk);
        if (!made) return made.error();
        converter.emplace(std::move(made.value()));
      }
      pending.emplace(chunk, rate);
      dates.emplace(rate);
    }
    for (;;) {
      const std::size_t readable = pa_stream_readable_size(stream.get());
      if (readable == 0 || readable == static_cast<std::size_t>(-1)) break;
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (int r = pa_stream_peek(stream.get(), &data, &bytes); r < 0) return Error(fmt::format("pulse peek: {}", r));
      if (!data && bytes == 0) break;  // nothing there after all
      std::vector<float> samples = fragment_samples(data, bytes);
      {
        const auto before = std::chrono::steady_clock::now();
        const std::size_t held = pa_stream_readable_size(stream.get());
        const auto after = std::chrono::steady_clock::now();
        if (held != static_cast<std::size_t>(-1) && (after - before <= kReadingSpread || !dates->dated()))
          dates->reading(before + (after - before) / 2, position, static_cast<std::int64_t>(held / sizeof(float)));
      }
      const auto at = dates->date(position);
      position += static_cast<std::int64_t>(samples.size());
      if (int r = pa_stream_drop(stream.get()); r < 0) return Error(fmt::format("pulse drop: {}", r));

      pending->push(samples, at);
      std::vector<CapturedFrame> out;
      std::span<const float> piece;
      std::chrono::steady_clock::time_point piece_at;
      while (pending->take(piece, piece_at)) {
        if (!converter) {
          out.push_back(CapturedFrame{std::vector<float>(piece.begin(), piece.end()), piece_at});
          continue;
        }
        auto converted = converter->process(piece);
        if (!converted) {
          if (auto line = count_resample_drop(resample_drops, "loopback"))
            log::at(line->level, kLogTarget, "{}", line->text);
          continue;
        }
        out.push_back(CapturedFrame{std::move(converted.value()), piece_at});
      }
      for (auto& frame : out)
        if (!frames.send(std::move(frame))) return End::PipelineGone;
    }
  }
}

}  // namespace

std::vector<float> fragment_samples(const void* data, std::size_t bytes) {
  std::vector<float> out(bytes / sizeof(float), 0.0f);
  if (data) std::memcpy(out.data(), data, out.size() * sizeof(float));
  return out;
}

void run_loopback_capture(std::string session_id, std::optional<std::string> source,
                          Sender<CapturedFrame> loopback_frames, Receiver<Unit> stop) {
  const std::string name = source.value_or(kDefaultMonitorSource);
  auto result = record(name, loopback_frames, stop);
  if (!result) {
    log::error(kLogTarget, "pulse loopback failed; session={}: {}", session_id, result.error().full());
  } else {
    log::info(kLogTarget, "pulse loopback stopped; session={}", session_id);
  }
  // Returning drops the sender, which closes `loopback_frames` when it was the last one.
}

Result<CaptureThread> spawn_loopback(std::string session_id, Sender<CapturedFrame> loopback_frames,
                                     std::optional<std::string> source) {
  auto [stop_tx, stop_rx] = make_bounded<Unit>(1);
  auto name = capture_thread_name("quenzar-loopback-", session_id);
  // The kernel keeps 15 bytes of a thread name; the log keeps all of it.
  log::debug(kLogTarget, "spawn_loopback session_id={} source={} thread={}", session_id,
             source.value_or(kDefaultMonitorSource), name);
  struct Args {
    std::string session_id;
    std::optional<std::string> source;
    Sender<CapturedFrame> frames;
    Receiver<Unit> stop;
  };
  auto args = std::make_shared<Args>(
      Args{std::move(session_id), std::move(source), std::move(loopback_frames), std::move(stop_rx)});
  auto handle = base::start_thread(capture_thread_options(name), [args](std::stop_token) {
    run_loopback_capture(std::move(args->session_id), std::move(args->source), std::move(args->frames),
                         std::move(args->stop));
  });
  if (!handle) return handle.error().context("spawn loopback thread");
  return CaptureThread{std::move(stop_tx), std::move(handle.value())};
}

}  // namespace quenzar::audio
