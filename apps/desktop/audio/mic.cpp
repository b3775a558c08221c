// The microphone capture thread: an ALSA input stream turned into dated 16 kHz mono frames and its events.
#include "apps/desktop/audio/mic.hpp"

#include "apps/desktop/audio/mic_alsa.hpp"
#include "apps/desktop/audio/mic_monitor.hpp"
#include "apps/desktop/audio/mic_samples.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <memory>

namespace quenzar::audio {

namespace {

constexpr std::string_view kLogTarget = "quenzar_hud_lib::audio::mic";

void emit(const LogLine& line) { log::at(line.level, kLogTarget, "{}", line.text); }

// Steps that may fail before streaming; `device_missing` marks the missing named device.
std::variant<AlsaPcm, MicInputFailure> open_device(const std::optional<std::string>& device) {
  if (device) {
    auto found = find_alsa_input(*device);
    if (!found) return MicInputFailure{found.error()};
    if (!found.value()) return MicInputFailure{Error(fmt::format("input device '{}' not found", *device)), true};
    auto pcm = open_alsa_capture(*found.value());
    if (!pcm) return MicInputFailure{pcm.error()};
    return std::move(pcm.value());
  }
  auto pcm = open_alsa_capture("default");
  if (!pcm) return MicInputFailure{pcm.error().context("no default input device")};
  return std::move(pcm.value());
}

// The running capture's microphone thread, and one left behind by an earlier capture or reopen
// (stuck in an open or a close against a sound server that does not answer). Never destroyed:
// a thread left behind may give its place back at any time, the process's end included.
ThreadQuota& mic_thread_quota() {
  static auto* quota = new ThreadQuota(2);
  return *quota;
}

}  // namespace

Result<CaptureThread> spawn_mic_capture(std::string session_id, Sender<CapturedFrame> mic_frames,
                                        Sender<MicEvent> mic_events, std::optional<std::string> device, MicPath path,
                                        std::chrono::milliseconds place_wait) {
  auto [stop_tx, stop_rx] = make_bounded<Unit>(1);
  auto name = capture_thread_name("quenzar-mic-", session_id);
  // The kernel keeps 15 bytes of a thread name; the log keeps all of it.
  log::debug(kLogTarget, "spawn_mic_capture device_name={} session_id={} plan={} thread={}",
             device ? fmt::format("Some(\"{}\")", *device) : std::string("None"), session_id, mic_path_name(path),
             name);
  // The body owns its arguments; a shared box lets std::function (copyable) carry move-only ones.
  struct Args {
    std::string session_id;
    std::optional<std::string> device;
    Sender<CapturedFrame> frames;
    Sender<MicEvent> events;
    Receiver<Unit> stop;
  };
  auto args = std::make_shared<Args>(
      Args{std::move(session_id), std::move(device), std::move(mic_frames), std::move(mic_events), std::move(stop_rx)});
  auto handle = base::start_thread(capture_thread_options(name), [args, wait = place_wait](std::stop_token) {
    // The places are most often taken by threads of replaced captures that are still finishing an
    // ordinary opening or closing: the device is opened as soon as one of them ends. Threads that
    // stay for longer are stuck on a sound server that does not answer, and a new one would only
    // hang beside them: the capture goes on as for a microphone that failed to open (its silent
    // lane, reopens with their back-off) and gets its microphone back once they end.
    const auto asked = std::chrono::steady_clock::now();
    std::shared_ptr<void> place = mic_thread_quota().take_within(asked + wait, args->stop);
    if (!place) {
      if (args->stop.ready()) return;
      std::string why = "earlier microphone threads are still waiting for the sound server";
      log::warn(kLogTarget, "[mic] session={} not opened: {}", args->session_id, why);
      args->events.send(MicFailed{std::move(why), false});
      return;
    }
    if (const auto waited = std::chrono::steady_clock::now() - asked; waited > std::chrono::milliseconds(1))
      log::info(kLogTarget, "[mic] session={} opening after {} ms, once an earlier microphone thread ended",
                args->session_id, std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    run_mic_capture(std::move(args->session_id), std::move(args->device), std::move(args->frames),
                    std::move(args->events), std::move(args->stop), alsa_mic_input());
  });
  if (!handle) return handle.error().context("spawn mic thread");
  return CaptureThread{std::move(stop_tx), std::move(handle.value())};
}

MicInputOpen alsa_mic_input() {
  return [](const std::optional<std::string>& device, InputCallbacks callbacks) -> MicInputOpened {
    auto opened = open_device(device);
    if (auto* f = std::get_if<MicInputFailure>(&opened)) return std::move(*f);
    AlsaPcm pcm = std::move(std::get<AlsaPcm>(opened));
    auto config = default_input_config(pcm);
    if (!config) return MicInputFailure{config.error()};
    const InputConfig cfg = config.value();
    if (!is_capturable(cfg.format))
      return MicInputFailure{Error(fmt::format("unsupported sample format: {}", sample_format_name(cfg.format)))};
    auto built = AlsaInputStream::build(std::move(pcm), cfg, std::move(callbacks));
    if (!built) return MicInputFailure{built.error()};
    std::shared_ptr<AlsaInputStream> stream = std::move(built.value());
    if (auto st = stream->start(); !st) return MicInputFailure{st.error()};
    return MicInputStream{cfg.rate, std::move(stream)};
  };
}

void run_mic_capture(std::string session_id, std::optional<std::string> device, Sender<CapturedFrame> mic_frames,
                     Sender<MicEvent> mic_events, Receiver<Unit> stop, const MicInputOpen& open_input) {
  std::optional<MicInputFailure> failure;
  {
    std::shared_ptr<void> stream;
    auto [buffers_tx, buffers_rx] = make_bounded<CapturedFrame>(kMicBuffersCapacity);
    auto [errors_tx, errors_rx] = make_bounded<std::string>(1);
    auto run = [&]() -> std::optional<MicInputFailure> {
      // Callbacks run on the device layer's thread and never block: full or closed drops.
      InputCallbacks callbacks{[tx = buffers_tx](CapturedFrame block) mutable { tx.offer(std::move(block)); },
                               [tx = errors_tx](std::string text) mutable { tx.offer(std::move(text)); }};
      // A stream that does not start fails the opening: it would never deliver a frame, and
      // with no microphone chunks nothing at all would be sent for the capture.
      auto opened = open_input(device, std::move(callbacks));
      if (auto* f = std::get_if<MicInputFailure>(&opened)) return std::move(*f);
      auto& input = std::get<MicInputStream>(opened);
      stream = std::move(input.stream);
      log::info(kLogTarget, "[mic] session={} {}", session_id, format_mic_path(MicPath::Alsa));
      mic_events.send(MicOpened{MicPath::Alsa});
      std::optional<Resampler> converter;
      const std::size_t chunk = chunk_frames(input.rate);
      if (input.rate != kTargetRate) {
        auto made = Resampler::create(input.rate, chunk);
        if (!made) return MicInputFailure{made.error()};
        converter.emplace(std::move(made.value()));
      }
      auto st = process_mic_stream(session_id, mic_frames, stop, buffers_rx, errors_rx, chunk,
                                   converter ? &*converter : nullptr, input.rate);
      if (!st) return MicInputFailure{st.error()};
      return std::nullopt;
    };
    failure = run();
    buffers_tx.reset();
    errors_tx.reset();
    stream.reset();  // the device stops before the failure is reported
  }
  if (failure) {
    std::string message = failure->error.full();
    log::error(kLogTarget, "[mic] session={} capture failed: {}", session_id, message);
    mic_events.send(MicFailed{std::move(message), failure->device_missing});
  }
}

Status process_mic_stream(const std::string& session_id, Sender<CapturedFrame>& mic_frames, Receiver<Unit>& stop,
                          Receiver<CapturedFrame>& mic_buffers, Receiver<std::string>& mic_errors, std::size_t chunk,
                          Resampler* converter, std::uint32_t device_rate) {
  MicMonitor monitor = make_mic_monitor(session_id, device_rate);
  TimedChunks pending(chunk, device_rate);
  std::uint64_t resample_drops = 0;
  for (;;) {
    auto ready = wait_any(MonoClock::time_point::max(), stop, mic_errors, mic_buffers);
    if (!ready) continue;
    if (*ready == 0) return Status(Ok{});  // a stop value, or the stop channel closed
    if (*ready == 1) {
      auto r = mic_errors.try_recv();
      if (r.status == RecvStatus::Value) return Error(fmt::format("stream error: {}", *r.value));
      if (r.status == RecvStatus::Closed) return Error("stream error: error channel closed");
      continue;
    }
    auto r = mic_buffers.try_recv();
    if (r.status == RecvStatus::Closed) {
      // The device side dropped its end without an error text: still a failure, never a quiet
      // end that the pipeline could not tell from a stop.
      auto e = mic_errors.try_recv();
      if (e.status == RecvStatus::Value) return Error(fmt::format("stream error: {}", *e.value));
      return Error("stream error: input stream ended");
    }
    if (r.status != RecvStatus::Value) continue;
    const CapturedFrame& buffer = *r.value;
    // The rate is first judged from when the first buffer was captured: a stream's first blocks
    // are handed over together, once dated, and are no faster for it.
    if (!monitor.rate_check_start) monitor.rate_check_start = buffer.captured_at;
    for (const LogLine& line : observe_mic_buffer(monitor, buffer.samples, MonoClock::now())) emit(line);

    pending.push(buffer.samples, buffer.captured_at);
    std::span<const float> piece;
    CapturedFrame frame;
    while (pending.take(piece, frame.captured_at)) {
      if (converter) {
        auto converted = converter->process(piece);
        if (!converted) {
          if (auto line = count_resample_drop(resample_drops, "mic")) emit(*line);
          continue;
        }
        frame.samples = std::move(converted.value());
      } else {
        frame.samples.assign(piece.begin(), piece.end());
      }
      if (!mic_frames.send(std::move(frame))) {  // pipeline gone: keep nothing, wait for the stop
        while (pending.take(piece, frame.captured_at)) {
        }
        break;
      }
    }
  }
}

}  // namespace quenzar::audio
