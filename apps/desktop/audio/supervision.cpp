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

constexpr std::string_view log_target = "quenzar_hud_lib::audio::supervision";
constexpr std::size_t loopback_frames_capacity = 64;
constexpr auto healthy_after = std::chrono::seconds(30);
constexpr auto max_gap_fill = std::chrono::milliseconds(2000);

template <class N>
void saturating_add(N& n, std::uint64_t by) {
  const std::uint64_t room = std::numeric_limits<N>::max() - n;
  n = by >= room ? std::numeric_limits<N>::max() : static_cast<N>(n + by);
}

std::int64_t whole_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

void append_zeros(Samples& lane, std::uint64_t count) { lane.insert(lane.end(), count, 0.0f); }

// A failed microphone's lane is filled with silence until the reopened device delivers: a device
// can take a second or two from its opening to its first frame, and that time is part of the
// capture too.
bool silent_lane(const MicCapture& mic) { return mic.failures > 0 && !(mic.reopened && mic.frames_since_start); }

void fill_reopen_gap(PipelineState& s, Clock::time_point now) {
  MicCapture& mic = s.lanes.mic;
  if (mic.gap_samples > 0) {
    append_zeros(s.lanes.mic_samples, mic.gap_samples);
    log_line(s.outputs.meeting_log,
             fmt::format("mic: reopen gap {} ms filled with silence ({} samples, from the loopback lane)",
                         mic.gap_samples * 1000 / 16000, mic.gap_samples));
  } else if (mic.last_frame_at && !silent_lane(mic)) {
    // (While the lane is kept silent, at the system audio's pace or the clock's, it already holds
    // the time since the last frame.)
    const Clock::duration gap = now > *mic.last_frame_at ? now - *mic.last_frame_at : Clock::duration::zero();
    if (gap <= max_gap_fill) {
      const double seconds = std::chrono::duration<double>(gap).count();
      const auto count = static_cast<std::uint64_t>(std::llround(seconds * 16000.0));
      append_zeros(s.lanes.mic_samples, count);
      log_line(s.outputs.meeting_log,
               fmt::format("mic: reopen gap {} ms filled with silence ({} samples)", whole_ms(gap), count));
    } else {
      log_line(s.outputs.meeting_log,
               fmt::format("mic: reopen gap {} ms not filled (over {} ms)", whole_ms(gap), whole_ms(max_gap_fill)));
    }
  } else {
    return;  // neither a count nor a time: nothing to fill
  }
  mic.last_frame_at = now;
  mic.gap_samples = 0;
}

// A live microphone that delivered nothing for a while (a suspended source, a change of the default
// input) comes back with the audio of the moment, while the system-audio lane went on: the lane
// gets silence for the pause, as after a reopen, so that the chunks pair both lanes by the moment
// they were heard. Both lanes end at the present once the frame `incoming` is in, so the
// microphone's is short by the difference (one frame either way, depending on which lane's last
// frame came first). At the microphone's first audio, seconds after system audio may have begun
// (a device takes its time to open), the system audio from before it is left out instead. Frames
// still waiting in the channel mean the microphone is not paused, only behind.
void fill_pause(PipelineState& s, const CaptureLimits& limits, std::size_t incoming) {
  const std::size_t mic = s.lanes.mic_samples.size() + incoming;
  if (s.lanes.loopback_samples.size() <= mic) return;
  const std::uint64_t behind = s.lanes.loopback_samples.size() - mic;
  if (behind * 1000 <= static_cast<std::uint64_t>(limits.mic_pause.count()) * 16000) return;
  if (!s.lanes.mic.last_frame_at) {
    s.lanes.loopback_samples.erase(s.lanes.loopback_samples.begin(),
                                   s.lanes.loopback_samples.begin() + static_cast<std::ptrdiff_t>(behind));
    log_line(s.outputs.meeting_log,
             fmt::format("mic: first audio {} ms after system audio began ({} samples of it left out)",
                         behind * 1000 / 16000, behind));
    return;
  }
  append_zeros(s.lanes.mic_samples, behind);
  log_line(s.outputs.meeting_log, fmt::format("mic: {} ms behind system audio, filled with silence ({} samples)",
                                              behind * 1000 / 16000, behind));
}

// Once a reopened microphone's first run of frames is in: the silent lane went on until its first
// frame was served, so system audio served while the device's thread had not yet handed over frames
// it already held was given silence as well. The lane is longer than the system audio's by that
// overlap; the silence is taken back, never the device's frames.
void take_back_overlap(PipelineState& s) {
  MicCapture& mic = s.lanes.mic;
  auto& lane = s.lanes.mic_samples;
  const std::uint64_t mic_end = lane.size(), loop_end = s.lanes.loopback_samples.size();
  const MicRealign r = *mic.realign;
  mic.realign.reset();
  if (mic_end <= loop_end || lane.size() < r.frames) return;
  const auto zeros_end = static_cast<std::ptrdiff_t>(lane.size() - r.frames);
  // Only the silence still in the lane (the chunk step may have taken some) and only what is zero.
  std::ptrdiff_t from = zeros_end;
  const auto most = static_cast<std::ptrdiff_t>(std::min({mic_end - loop_end, r.zeros, lane.size() - r.frames}));
  while (zeros_end - from < most && lane[static_cast<std::size_t>(from - 1)] == 0.0f) --from;
  if (from == zeros_end) return;
  lane.erase(lane.begin() + from, lane.begin() + zeros_end);
  const auto taken = static_cast<std::uint64_t>(zeros_end - from);
  log_line(s.outputs.meeting_log, fmt::format("mic: {} ms of silence taken back, the reopened device's first audio "
                                              "covers it ({} samples)",
                                              taken * 1000 / 16000, taken));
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
  log::warn(log_target, "microphone capture failed: {}", failed.message);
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
    log::warn(log_target, "microphone could not be reopened: {}", spawned.error().full());
    log_line(s.outputs.meeting_log, fmt::format("mic: reopen failed — {}", spawned.error().full()));
    return;
  }
  mic.thread.emplace(std::move(spawned.value()));
  mic.heard_at = now;
  mic.frames_since_start = false;
  mic.mode = MicMode::Live;
  log::info(log_target, "opening the microphone again as {} after {} failures", mic_path_word(MicPath::Alsa),
            mic.failures);
  log_line(s.outputs.meeting_log, fmt::format("mic: opening again as {} after {} failed attempts (output_route={})",
                                              mic_path_word(MicPath::Alsa), mic.failures, route_word(route)));
}

void follow_output(PipelineState& s, const LaneEnv& env, const RouteProbe& probe, Clock::time_point now) {
  LoopbackCapture& lb = s.lanes.loopback;
  const std::string& monitor = *probe.monitor_source;
  std::optional<Sender<Samples>> live = lb.sender.upgrade();
  const bool alive = live.has_value();
  const bool changed = !lb.source || *lb.source != monitor;
  const bool retry =
      !changed && !alive && lb.failed && (!lb.failed_at || backoff_passed(*lb.failed_at, lb.failures, now));
  if (!changed && !retry) return;

  Sender<Samples> tx;
  std::optional<Receiver<Samples>> fresh_rx;
  if (alive) {
    tx = std::move(*live);
  } else {
    auto [new_tx, new_rx] = make_bounded<Samples>(loopback_frames_capacity);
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
    log::warn(log_target, "loopback could not follow the output: {}", spawned.error().full());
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
  log::info(log_target, "loopback following output {}", route_word(probe.route));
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
  if (mic.event_seen) {
    fill_reopen_gap(s, now);
    mic.realign.emplace();
  }
  mic.event_seen = true;
  mic.path = opened.path;
  mic.reopened = true;
}

void on_mic_frame(PipelineState& s, const LaneEnv& env, const Samples& frame, bool more_waiting) {
  MicCapture& mic = s.lanes.mic;
  // Frames that come while the lane is down are from the failed capture's thread: being stopped
  // does not keep a device that wakes from delivering a few more before the thread sees the stop,
  // and they would land on top of the silence that already stands for their time.
  if (mic.mode == MicMode::Down) return;
  const Clock::time_point now = env.now();
  if (!more_waiting) fill_pause(s, env.limits, frame.size());
  mic.last_frame_at = now;
  mic.gap_samples = 0;
  mic.heard_at = now;
  mic.frames_since_start = true;
  if (mic.failures > 0 && mic.reopened) {
    if (!mic.healthy_since) {
      mic.healthy_since = now;
      env.emit(ev::MicrophoneRecovered{});
      log_line(s.outputs.meeting_log, "mic: recovered");
    } else if (now - *mic.healthy_since >= healthy_after) {
      mic.failed_at.reset();
      mic.healthy_since.reset();
      mic.failures = 0;
      mic.reopened = false;
    }
  }
  s.lanes.mic_samples.insert(s.lanes.mic_samples.end(), frame.begin(), frame.end());
  if (mic.realign) {
    saturating_add(mic.realign->frames, frame.size());
    if (!more_waiting) take_back_overlap(s);
  }
}

void on_loopback(PipelineState& s, const LaneEnv& env, const std::optional<Samples>& frame, bool mic_waiting) {
  LoopbackCapture& lb = s.lanes.loopback;
  MicCapture& mic = s.lanes.mic;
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
  lb.failures = 0;
  lb.heard_at = now;
  lb.frames_since_start = true;
  if (lb.failed) {
    lb.failed = false;
    env.emit(ev::LoopbackRecovered{});
    log_line(s.outputs.meeting_log, "loopback: recovered");
  }
  if (!lb.first_frame_seen) {
    log::info(log_target, "[pipeline] first loopback data arrived: {} samples", frame->size());
    log_line(s.outputs.meeting_log, "loopback: first frame received");
    lb.first_frame_seen = true;
  }
  // Microphone frames waiting in their channel were heard during this frame's time: it is no gap.
  // (System audio is served first when both lanes have frames, so under load several of its frames
  // can pass before a reopened microphone's first one.)
  if (!mic_waiting) saturating_add(mic.gap_samples, frame->size());
  s.lanes.loopback_samples.insert(s.lanes.loopback_samples.end(), frame->begin(), frame->end());
  // While the microphone is down its lane grows with silence exactly as fast as this one, so
  // chunks keep flowing.
  if (silent_lane(mic) && mic.gap_samples > 0) {
    append_zeros(s.lanes.mic_samples, mic.gap_samples);
    if (mic.realign) saturating_add(mic.realign->zeros, mic.gap_samples);
    mic.last_frame_at = now;
    mic.gap_samples = 0;
  }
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
    log::info(log_target, "output route changed to {} — aec={}", route_word(probe.route), on);
    log_line(s.outputs.meeting_log, fmt::format("output_route={} aec={}", route_word(probe.route), on));
    s.processing.aec_on = on;
    if (s.processing.processor.apm) {
      if (auto st = configure_audio_processor(s.processing.processor, on); !st)
        log::warn(log_target, "audio processor could not be reconfigured: {}", st.error().full());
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

// The clock's fill of a microphone lane that is down: due once the lane is `silent_lane_slack`
// behind and the system-audio lane, whose pace it otherwise follows, has been quiet as long.
bool silent_lane_behind(const PipelineState& s, const CaptureLimits& limits, Clock::time_point now,
                        bool loopback_queued) {
  const MicCapture& mic = s.lanes.mic;
  if (!silent_lane(mic) || loopback_queued || !mic.last_frame_at) return false;
  const bool loopback_flows = s.lanes.loopback_rx && now - s.lanes.loopback.heard_at < limits.silent_lane_slack;
  return !loopback_flows && now - *mic.last_frame_at >= limits.silent_lane_slack;
}

std::string quiet_for(Clock::duration d) {
  return fmt::format("no audio from the device for {:.1f} s", std::chrono::duration<double>(d).count());
}

}  // namespace

bool lane_watch_due(const PipelineState& s, const CaptureLimits& limits, Clock::time_point now, bool mic_queued,
                    bool loopback_queued) {
  return mic_quiet(s, limits, now, mic_queued) || loopback_quiet(s, limits, now, loopback_queued) ||
         silent_lane_behind(s, limits, now, loopback_queued);
}

Clock::time_point lane_watch_deadline(const PipelineState& s, const CaptureLimits& limits) {
  Clock::time_point at = Clock::time_point::max();
  const MicCapture& mic = s.lanes.mic;
  const LoopbackCapture& lb = s.lanes.loopback;
  if (mic.mode == MicMode::Live && mic.thread)
    at = std::min(at, mic.heard_at + quiet_bound(mic.frames_since_start, limits));
  if (s.lanes.loopback_rx && lb.thread) at = std::min(at, lb.heard_at + quiet_bound(lb.frames_since_start, limits));
  if (silent_lane(mic) && mic.last_frame_at) {
    const Clock::time_point heard =
        s.lanes.loopback_rx ? std::max(*mic.last_frame_at, lb.heard_at) : *mic.last_frame_at;
    at = std::min(at, heard + limits.silent_lane_slack);
  }
  return at;
}

void on_lane_watch(PipelineState& s, const LaneEnv& env, bool mic_queued, bool loopback_queued) {
  const Clock::time_point now = env.now();
  MicCapture& mic = s.lanes.mic;
  LoopbackCapture& lb = s.lanes.loopback;
  if (mic_quiet(s, env.limits, now, mic_queued)) {
    // The thread is stopped now rather than at the reopen: should its device wake up, its frames
    // must not land on top of the silent lane.
    const Clock::duration quiet = now - mic.heard_at;
    env.reap(std::move(*mic.thread));
    mic.thread.reset();
    mic_failed(s, env, MicFailed{quiet_for(quiet), false}, now);
  }
  if (loopback_quiet(s, env.limits, now, loopback_queued)) {
    log_line(s.outputs.meeting_log, "loopback: " + quiet_for(now - lb.heard_at));
    env.reap(std::move(*lb.thread));
    lb.thread.reset();
    lb.sender = WeakSender<Samples>();  // a restart starts a new lane
    on_loopback(s, env, std::nullopt);
  }
  if (silent_lane_behind(s, env.limits, now, loopback_queued)) {
    const auto behind = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *mic.last_frame_at);
    const auto samples = static_cast<std::uint64_t>(behind.count()) * 16000 / 1'000'000'000;
    append_zeros(s.lanes.mic_samples, samples);
    if (mic.realign) saturating_add(mic.realign->zeros, samples);
    *mic.last_frame_at += std::chrono::nanoseconds(samples * 62'500);
    mic.gap_samples = 0;
  }
}

bool chunk_due(const PipelineState& s, const CaptureLimits& limits, Clock::time_point now) {
  if (s.lanes.mic_samples.size() < kChunk) return false;
  if (s.lanes.loopback_samples.size() >= kChunk || s.lanes.mic_samples.size() >= 2 * kChunk) return true;
  const LoopbackCapture& lb = s.lanes.loopback;
  const bool flowing = s.lanes.loopback_rx && lb.frames_since_start && now - lb.heard_at < limits.lane_skew;
  return !flowing;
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
