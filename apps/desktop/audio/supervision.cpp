// The lane supervision: frames placed by capture time, failed devices reopened, lanes settled into chunks.
#include "apps/desktop/audio/supervision.hpp"

#include "apps/desktop/audio/echo_meter.hpp"
#include "apps/desktop/audio/meeting_log.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quenzar::audio {

namespace {

constexpr std::string_view kLogTarget = "quenzar_hud_lib::audio::supervision";
constexpr std::size_t kLoopbackFramesCapacity = 64;
constexpr auto kHealthyAfter = std::chrono::seconds(30);

template <class N>
void saturating_add(N& n, std::uint64_t by) {
  const std::uint64_t room = std::numeric_limits<N>::max() - n;
  n = by >= room ? std::numeric_limits<N>::max() : static_cast<N>(n + by);
}

void append_zeros(Samples& lane, std::uint64_t count) { lane.insert(lane.end(), count, 0.0f); }

// Samples in a span of time, to the nearest one (62.5 µs each at 16 kHz).
std::int64_t samples_in(Clock::duration d) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns >= 0 ? (ns + 31'250) / 62'500 : -((-ns + 31'250) / 62'500);
}

std::uint64_t ms_of(std::uint64_t samples) { return samples * 1000 / 16000; }

// A failed microphone's lane is silence until a reopened device has opened: from then on its frames
// are waited for, as at the start (a device can take a second or two from its opening to its first
// frame, which the lane watch bounds), so that frames its thread hands over late keep their time.
bool silent_lane(const MicCapture& mic) { return mic.failures > 0 && !mic.reopened; }

// A reopened device captures from its start, before its thread tells of the opening and longer
// before the loop hears of it (on a loaded machine, a tenth of a second and more): meanwhile the
// lane's silence stays this far behind, so that what the device captured then finds its place.
constexpr Clock::duration kOpeningHold = std::chrono::milliseconds(500);
Clock::duration silence_hold(const MicCapture& mic) {
  return silent_lane(mic) && mic.mode == MicMode::Live && mic.thread ? kOpeningHold : Clock::duration::zero();
}

// System audio is silence until a thread delivers into its lane: the lane ended, has no thread, or
// its thread (the first, a restarted or a following one) has not yet delivered. A system-audio
// thread says nothing when its stream opens, so its first frames are not waited for: the
// capture's first moments go on without them (the microphone sets the pace) and what its first
// frames bring for time already cut is left out.
bool silent_lane(const Lanes& l) { return !l.loopback_rx || !l.loopback.thread || !l.loopback.frames_since_start; }

struct Placed {
  std::uint64_t filled = 0;    // silence put before the frame: time no frame covers
  std::uint64_t left_out = 0;  // samples of the frame for time the lane already holds
};

// Places a frame in a lane that begins at `lane_began`, by its capture time: within one frame of
// where the lane ends it is appended as it is (a reading's jitter is no pause); further on, the
// time between is silence; further back, the part of it for time the lane already holds is left
// out. This is what keeps every sample within one frame of its capture time. The first frame of a
// thread follows nothing of its own stream and is placed exactly.
Placed place_frame(Samples& lane, Clock::time_point lane_began, const CapturedFrame& frame, bool first = false) {
  const std::int64_t frame_len = first ? 0 : static_cast<std::int64_t>(kFrameSamples);
  const std::int64_t gap = samples_in(frame.captured_at - lane_began) - static_cast<std::int64_t>(lane.size());
  Placed p;
  std::size_t skip = 0;
  if (gap > frame_len) {
    p.filled = static_cast<std::uint64_t>(gap);
    append_zeros(lane, p.filled);
  } else if (gap < -frame_len) {
    skip = std::min(static_cast<std::size_t>(-gap), frame.samples.size());
    p.left_out = skip;
  }
  lane.insert(lane.end(), frame.samples.begin() + static_cast<std::ptrdiff_t>(skip), frame.samples.end());
  return p;
}

// (What a thread's exactly placed first frame fills or leaves out within a frame is not worth a
// line.)
void log_left_out(PipelineState& s, std::string_view lane, const Placed& p) {
  if (p.left_out >= kFrameSamples)
    log_line(s.outputs.meeting_log, fmt::format("{}: {} ms of audio for time the lane already holds, left out ({} "
                                                "samples)",
                                                lane, ms_of(p.left_out), p.left_out));
}

// The capture begins at `at` for both lanes: system audio held from before it is left out, and
// system audio that began after it is preceded by silence.
void begin_lanes(PipelineState& s, Clock::time_point at) {
  Lanes& l = s.lanes;
  l.began = at;
  if (!l.loopback_began) return;
  auto& lane = l.loopback_samples;
  const std::int64_t before = samples_in(at - *l.loopback_began);
  l.loopback_began.reset();
  if (before > 0) {
    const auto left_out = std::min(static_cast<std::size_t>(before), lane.size());
    lane.erase(lane.begin(), lane.begin() + static_cast<std::ptrdiff_t>(left_out));
    if (before > static_cast<std::int64_t>(kFrameSamples)) {
      log_line(s.outputs.meeting_log, fmt::format("mic: first audio {} ms after system audio began ({} samples of it "
                                                  "left out)",
                                                  ms_of(static_cast<std::uint64_t>(before)), left_out));
    }
  } else if (before < 0) {
    lane.insert(lane.begin(), static_cast<std::size_t>(-before), 0.0f);
  }
}

// A failed stream and a failed reopen leave the lane in the same state: silent, counting towards the
// back-off before the next reopen.
void mark_mic_down(MicCapture& mic, Clock::time_point now) {
  mic.mode = MicMode::Down;
  mic.path.reset();
  saturating_add(mic.failures, 1);
  mic.failed_at = now;
  mic.reopened = false;
  mic.healthy_since.reset();
}

void mic_failed(PipelineState& s, const LaneEnv& env, const MicFailed& failed, Clock::time_point now) {
  MicCapture& mic = s.lanes.mic;
  log::warn(kLogTarget, "microphone capture failed: {}", failed.message);
  log_line(s.outputs.meeting_log, fmt::format("mic: capture failed — {}", failed.message));
  env.emit(ev::MicrophoneFailed{fmt::format("Microphone capture failed: {}", failed.message)});
  mic.event_seen = true;
  mark_mic_down(mic, now);
  if (failed.device_missing && mic.device) {
    log_line(s.outputs.meeting_log, fmt::format("mic: device '{}' not found — opening the default input", *mic.device));
    mic.device.reset();
  }
  log_line(s.outputs.meeting_log, "mic: silent lane at the loopback's pace until a capture starts");
}

void reopen_mic(PipelineState& s, const LaneEnv& env, OutputRoute route, Clock::time_point now) {
  MicCapture& mic = s.lanes.mic;
  if (mic.failed_at && !backoff_passed(*mic.failed_at, mic.failures, now)) return;
  if (mic.thread) {
    env.reap(std::move(*mic.thread));
    mic.thread.reset();
  }
  auto spawned = env.spawn_mic ? env.spawn_mic(mic.session_id, mic.frames_tx, mic.events_tx, mic.device, MicPath::Alsa)
                               : Result<CaptureThread>(Error("no microphone capture"));
  if (!spawned) {
    mark_mic_down(mic, now);
    log::warn(kLogTarget, "microphone could not be reopened: {}", spawned.error().full());
    log_line(s.outputs.meeting_log, fmt::format("mic: reopen failed — {}", spawned.error().full()));
    return;
  }
  mic.thread.emplace(std::move(spawned.value()));
  mic.heard_at = now;
  mic.frames_since_start = false;
  mic.mode = MicMode::Live;
  log::info(kLogTarget, "opening the microphone again as {} after {} failures", mic_path_word(MicPath::Alsa),
            mic.failures);
  log_line(s.outputs.meeting_log, fmt::format("mic: opening again as {} after {} failed attempts (output_route={})",
                                              mic_path_word(MicPath::Alsa), mic.failures, route_word(route)));
}

void follow_output(PipelineState& s, const LaneEnv& env, const RouteProbe& probe, Clock::time_point now) {
  LoopbackCapture& lb = s.lanes.loopback;
  const std::string& monitor = *probe.monitor_source;
  std::optional<Sender<CapturedFrame>> live = lb.sender.upgrade();
  const bool alive = live.has_value();
  const bool changed = !lb.source || *lb.source != monitor;
  const bool retry =
      !changed && !alive && lb.failed && (!lb.failed_at || backoff_passed(*lb.failed_at, lb.failures, now));
  if (!changed && !retry) return;

  Sender<CapturedFrame> tx;
  std::optional<Receiver<CapturedFrame>> fresh_rx;
  if (alive) {
    tx = std::move(*live);
  } else {
    auto [new_tx, new_rx] = make_bounded<CapturedFrame>(kLoopbackFramesCapacity);
    lb.sender = new_tx.downgrade();
    tx = std::move(new_tx);
    fresh_rx.emplace(std::move(new_rx));
  }
  live.reset();
  if (lb.thread) {
    env.reap(std::move(*lb.thread));
    lb.thread.reset();
  }
  auto spawned = env.spawn_loopback ? env.spawn_loopback(lb.session_id, std::move(tx), monitor)
                                    : Result<CaptureThread>(Error("no system-audio capture"));
  if (!spawned) {
    saturating_add(lb.failures, 1);
    lb.failed_at = now;
    fresh_rx.reset();
    log::warn(kLogTarget, "loopback could not follow the output: {}", spawned.error().full());
    log_line(s.outputs.meeting_log, fmt::format("loopback: following output failed — {}", spawned.error().full()));
    return;
  }
  lb.thread.emplace(std::move(spawned.value()));
  lb.heard_at = now;
  lb.frames_since_start = false;
  lb.source = monitor;
  if (fresh_rx) {
    s.lanes.loopback_rx = std::move(*fresh_rx);
    log_line(s.outputs.meeting_log, "loopback: capture started on a new lane");
  }
  lb.first_frame_seen = false;
  log::info(kLogTarget, "loopback following output {}", route_word(probe.route));
  log_line(s.outputs.meeting_log, fmt::format("loopback: following output {}", route_word(probe.route)));
}

}  // namespace

std::chrono::seconds backoff_wait(std::uint32_t failures) {
  const std::uint32_t n = failures == 0 ? 1 : failures;
  if (n > 5) return std::chrono::seconds(60);
  return std::chrono::seconds(std::min<std::uint32_t>(5u << (n - 1), 60));
}

bool backoff_passed(Clock::time_point failed_at, std::uint32_t failures, Clock::time_point now) {
  if (now < failed_at) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - failed_at) >= backoff_wait(failures);
}

void on_mic_event(PipelineState& s, const LaneEnv& env, const MicEvent& event) {
  MicCapture& mic = s.lanes.mic;
  const Clock::time_point now = env.now();
  if (const auto* failed = std::get_if<MicFailed>(&event)) {
    mic_failed(s, env, *failed, now);
    return;
  }
  const auto& opened = std::get<MicOpened>(event);
  mic.heard_at = now;
  log_line(s.outputs.meeting_log, format_mic_path(opened.path));
  mic.event_seen = true;
  mic.path = opened.path;
  mic.reopened = true;
}

void on_mic_frame(PipelineState& s, const LaneEnv& env, const CapturedFrame& frame) {
  MicCapture& mic = s.lanes.mic;
  Lanes& l = s.lanes;
  // Frames that come while the lane is down are the failed thread's last ones (queued before its
  // failure was told, or from a device that woke before its thread saw the stop): they are placed
  // by their times like any other, but say nothing about a device that delivers.
  if (mic.mode == MicMode::Live) {
    const Clock::time_point now = env.now();
    const bool first_of_thread = !mic.frames_since_start;
    const bool first_of_reopened = mic.reopened && mic.failures > 0 && first_of_thread;
    mic.heard_at = now;
    mic.frames_since_start = true;
    if (mic.failures > 0 && mic.reopened) {
      if (!mic.healthy_since) {
        mic.healthy_since = now;
        env.emit(ev::MicrophoneRecovered{});
        log_line(s.outputs.meeting_log, "mic: recovered");
      } else if (now - *mic.healthy_since >= kHealthyAfter) {
        mic.failed_at.reset();
        mic.healthy_since.reset();
        mic.failures = 0;
        mic.reopened = false;
      }
    }
    if (!l.began) begin_lanes(s, frame.captured_at);  // the microphone's first audio
    const Placed p = place_frame(l.mic_samples, *l.began, frame, first_of_thread);
    if (p.filled >= (first_of_reopened ? 1 : kFrameSamples)) {
      log_line(s.outputs.meeting_log,
               first_of_reopened
                   ? fmt::format("mic: reopen gap {} ms filled with silence ({} samples)", ms_of(p.filled), p.filled)
                   : fmt::format("mic: no audio captured for {} ms, filled with silence ({} samples)", ms_of(p.filled),
                                 p.filled));
    }
    log_left_out(s, "mic", p);
    return;
  }
  if (l.began) log_left_out(s, "mic", place_frame(l.mic_samples, *l.began, frame));
}

void on_loopback(PipelineState& s, const LaneEnv& env, const std::optional<CapturedFrame>& frame) {
  LoopbackCapture& lb = s.lanes.loopback;
  Lanes& l = s.lanes;
  const Clock::time_point now = env.now();
  if (!frame) {
    env.emit(ev::LoopbackFailed{"System audio capture failed. Go to System Settings."});
    s.watchdog.phase = WatchdogPhase::Disarmed;
    s.lanes.loopback_rx.reset();
    saturating_add(lb.failures, 1);
    lb.failed_at = now;
    lb.failed = true;
    log_line(s.outputs.meeting_log, "loopback: capture ended");
    return;
  }
  const bool first_of_thread = !lb.frames_since_start;
  lb.failures = 0;
  lb.heard_at = now;
  lb.frames_since_start = true;
  if (lb.failed) {
    lb.failed = false;
    env.emit(ev::LoopbackRecovered{});
    log_line(s.outputs.meeting_log, "loopback: recovered");
  }
  if (!lb.first_frame_seen) {
    log::info(kLogTarget, "[pipeline] first loopback data arrived: {} samples", frame->samples.size());
    log_line(s.outputs.meeting_log, "loopback: first frame received");
    lb.first_frame_seen = true;
  }
  if (!l.began) {
    // Before the microphone's first audio the system audio is held from its own first moment, at
    // most `lane_lead` of it (what came before the microphone is left out then anyway).
    auto& lane = l.loopback_samples;
    if (!l.loopback_began) l.loopback_began = frame->captured_at;
    place_frame(lane, *l.loopback_began, *frame);
    const auto most = static_cast<std::size_t>(samples_in(env.limits.lane_lead));
    if (lane.size() > most) {
      const std::size_t drop = lane.size() - most;
      lane.erase(lane.begin(), lane.begin() + static_cast<std::ptrdiff_t>(drop));
      *l.loopback_began += std::chrono::nanoseconds(static_cast<std::int64_t>(drop) * 62'500);
    }
    return;
  }
  const Placed p = place_frame(l.loopback_samples, *l.began, *frame, first_of_thread);
  if (p.filled >= kFrameSamples) {
    log_line(s.outputs.meeting_log, fmt::format("loopback: no audio captured for {} ms, filled with silence ({} "
                                                "samples)",
                                                ms_of(p.filled), p.filled));
  }
  log_left_out(s, "loopback", p);
}

void on_route_probe(PipelineState& s, const LaneEnv& env, const RouteProbe& probe) {
  const Clock::time_point now = env.now();
  s.lanes.route_deadline = now + env.limits.route_every;

  if (probe.route != s.processing.echo_meter_route) {
    const std::optional<MicPath> path = s.lanes.mic.path;
    write_echo_summary(s.processing.echo_meter, s.processing.echo_meter_route, path, s.outputs.meeting_log);
    s.processing.echo_meter = EchoMeter();
    s.processing.echo_meter_route = probe.route;
  }

  // On this platform the microphone path never depends on the route: a live microphone is
  // left alone.
  if (s.lanes.mic.mode == MicMode::Down) reopen_mic(s, env, probe.route, now);

  if (probe.monitor_source) follow_output(s, env, probe, now);

  const bool on = probe.route == OutputRoute::Speakers;
  if (on != s.processing.aec_on) {
    log::info(kLogTarget, "output route changed to {} — aec={}", route_word(probe.route), on);
    log_line(s.outputs.meeting_log, fmt::format("output_route={} aec={}", route_word(probe.route), on));
    s.processing.aec_on = on;
    if (s.processing.processor.apm) {
      if (auto st = configure_audio_processor(s.processing.processor, on); !st)
        log::warn(kLogTarget, "audio processor could not be reconfigured: {}", st.error().full());
    }
    env.emit(ev::OutputRoute{on});
  }
}

namespace {

Millis quiet_bound(bool frames_since_start, const CaptureLimits& limits) {
  return frames_since_start ? limits.lane_quiet : limits.lane_first_frame;
}

bool mic_quiet(const PipelineState& s, const CaptureLimits& limits, Clock::time_point now, bool queued) {
  const MicCapture& mic = s.lanes.mic;
  return mic.mode == MicMode::Live && mic.thread && !queued &&
         now - mic.heard_at >= quiet_bound(mic.frames_since_start, limits);
}

bool loopback_quiet(const PipelineState& s, const CaptureLimits& limits, Clock::time_point now, bool queued) {
  const LoopbackCapture& lb = s.lanes.loopback;
  return s.lanes.loopback_rx && lb.thread && !queued && now - lb.heard_at >= quiet_bound(lb.frames_since_start, limits);
}

// Neither lane has a device delivering into it: the capture goes on in silence at the clock's pace,
// a chunk once its span has passed.
bool silence_due(const PipelineState& s, Clock::time_point now, bool mic_queued, bool loopback_queued) {
  const Lanes& l = s.lanes;
  return l.began && silent_lane(l.mic) && !mic_queued && silent_lane(l) && !loopback_queued &&
         now >= *l.began + kChunkTime + silence_hold(l.mic);
}

std::string quiet_for(Clock::duration d) {
  return fmt::format("no audio from the device for {:.1f} s", std::chrono::duration<double>(d).count());
}

}  // namespace

bool lane_watch_due(const PipelineState& s, const CaptureLimits& limits, Clock::time_point now, bool mic_queued,
                    bool loopback_queued) {
  return mic_quiet(s, limits, now, mic_queued) || loopback_quiet(s, limits, now, loopback_queued) ||
         silence_due(s, now, mic_queued, loopback_queued);
}

Clock::time_point lane_watch_deadline(const PipelineState& s, const CaptureLimits& limits) {
  Clock::time_point at = Clock::time_point::max();
  const MicCapture& mic = s.lanes.mic;
  const LoopbackCapture& lb = s.lanes.loopback;
  if (mic.mode == MicMode::Live && mic.thread)
    at = std::min(at, mic.heard_at + quiet_bound(mic.frames_since_start, limits));
  if (s.lanes.loopback_rx && lb.thread) at = std::min(at, lb.heard_at + quiet_bound(lb.frames_since_start, limits));
  if (s.lanes.began && silent_lane(mic) && silent_lane(s.lanes))
    at = std::min(at, *s.lanes.began + kChunkTime + silence_hold(mic));
  return at;
}

void on_lane_watch(PipelineState& s, const LaneEnv& env, bool mic_queued, bool loopback_queued) {
  const Clock::time_point now = env.now();
  MicCapture& mic = s.lanes.mic;
  LoopbackCapture& lb = s.lanes.loopback;
  if (mic_quiet(s, env.limits, now, mic_queued)) {
    // The thread is stopped now rather than at the reopen: its device, should it wake up, is not
    // the one the lane waits for.
    const Clock::duration quiet = now - mic.heard_at;
    env.reap(std::move(*mic.thread));
    mic.thread.reset();
    mic_failed(s, env, MicFailed{quiet_for(quiet), false}, now);
  }
  if (loopback_quiet(s, env.limits, now, loopback_queued)) {
    log_line(s.outputs.meeting_log, "loopback: " + quiet_for(now - lb.heard_at));
    env.reap(std::move(*lb.thread));
    lb.thread.reset();
    lb.sender = WeakSender<CapturedFrame>();  // a restart starts a new lane
    on_loopback(s, env, std::nullopt);
  }
  // Chunks of silence that came due are cut after this turn (settle_lanes).
}

void settle_lanes(PipelineState& s, const LaneEnv& env, bool mic_queued, bool loopback_queued) {
  Lanes& l = s.lanes;
  const bool mic_silent = silent_lane(l.mic) && !mic_queued;
  const bool loop_silent = silent_lane(l) && !loopback_queued;
  if (!l.began) {
    if (!mic_silent) return;  // the capture begins with the microphone's first audio
    // A microphone that failed before its first frame: the capture begins with the system audio.
    begin_lanes(s, l.loopback_began.value_or(env.now()));
  }
  const auto mic_size = static_cast<std::int64_t>(l.mic_samples.size());
  const auto loop_size = static_cast<std::int64_t>(l.loopback_samples.size());
  std::int64_t known = 0;  // how far the microphone lane is known to be silence beyond its samples
  if (mic_silent) {
    known = (loop_silent ? std::max(loop_size, samples_in(env.now() - *l.began)) : loop_size) -
            samples_in(silence_hold(l.mic));
  } else {
    known = loop_size - samples_in(env.limits.lane_lead);
  }
  const auto chunk = static_cast<std::int64_t>(kChunk);
  known = known / chunk * chunk;
  if (known > mic_size) append_zeros(l.mic_samples, static_cast<std::uint64_t>(known - mic_size));
}

bool chunk_due(const PipelineState& s, const CaptureLimits& limits, bool loopback_queued) {
  const Lanes& l = s.lanes;
  if (!l.began || l.mic_samples.size() < kChunk) return false;
  if (l.loopback_samples.size() >= kChunk || (silent_lane(l) && !loopback_queued)) return true;
  return static_cast<std::int64_t>(l.mic_samples.size()) - static_cast<std::int64_t>(l.loopback_samples.size()) >
         samples_in(limits.lane_lead);
}

ChunkSamples take_chunk(Lanes& l) {
  ChunkSamples c;
  c.mic.assign(l.mic_samples.begin(), l.mic_samples.begin() + kChunk);
  l.mic_samples.erase(l.mic_samples.begin(), l.mic_samples.begin() + kChunk);
  auto& far = l.loopback_samples;
  const std::size_t taken = std::min(far.size(), kChunk);
  c.loop.assign(far.begin(), far.begin() + static_cast<std::ptrdiff_t>(taken));
  far.erase(far.begin(), far.begin() + static_cast<std::ptrdiff_t>(taken));
  c.loop_short = taken < kChunk;
  c.loop.resize(kChunk, 0.0f);
  if (l.began) *l.began += kChunkTime;
  return c;
}

void reap_capture_thread(CaptureThread thread) {
  auto box = std::make_shared<CaptureThread>(std::move(thread));
  // The reaper itself is not joined: the thread it waits for may be stuck in the device layer for
  // as long as the sound server hangs, and the pipeline must not wait with it.
  const Status started = base::start_outliving_thread({"quenzar-reaper"}, [box] { stop_and_join(*box); });
  if (!started) {
    // Unjoined, the old thread still gets its stop value and ends on its own.
    box->stop_tx.offer(Unit{});
    box = nullptr;
  }
}

LaneEnv lane_env(const AudioServices& services) {
  LaneEnv env;
  env.emit = [&services](const AudioEvent& e) { emit(services, e); };
  env.now = [] { return Clock::now(); };
  env.spawn_mic = services.spawn_mic;
  env.spawn_loopback = services.spawn_loopback;
  env.reap = [](CaptureThread t) { reap_capture_thread(std::move(t)); };
  env.limits = services.limits;
  return env;
}

}  // namespace quenzar::audio
