#pragma once
// Keeps the two sample lanes of a capture filled: reacts to microphone events and frames,
// system-audio frames and the end of that lane, treats a lane that stays quiet past its bound as
// failed, and re-probes the output route every 5 s to reopen a failed microphone with back-off,
// make system audio follow the output, and switch echo cancellation with the route. The one copy
// of these handlers, for the program and the tests. Runs on the pipeline task; never waits for a
// thread.
#include "apps/desktop/audio/audio_services.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quenzar::audio {

// What the handlers reach outside the state. The pipeline builds it from its services; tests put
// fakes in (a test clock, spawners that fail, a reaper that keeps what it is given).
struct LaneEnv {
  EmitEvent emit;
  std::function<Clock::time_point()> now;
  SpawnMic spawn_mic;
  SpawnLoopback spawn_loopback;
  std::function<void(CaptureThread)> reap;
  CaptureLimits limits;
};

// The services' events and spawners with the real clock and reaper.
LaneEnv lane_env(const AudioServices& services);

// The wait after `failures` failures (0 counts as 1): 5, 10, 20, 40, then 60 s.
std::chrono::seconds backoff_wait(std::uint32_t failures);
// True once the whole seconds since `failed_at` reach the wait.
bool backoff_passed(Clock::time_point failed_at, std::uint32_t failures, Clock::time_point now);

void on_mic_event(PipelineState& s, const LaneEnv& env, const MicEvent& event);
// `more_waiting`: further microphone frames wait in the channel (the lanes are not caught up yet,
// so a pause cannot be told from frames that are late).
void on_mic_frame(PipelineState& s, const LaneEnv& env, const Samples& frame, bool more_waiting = false);
// A frame, or nothing when `loopback_frames` closed. `mic_waiting`: microphone frames wait in their
// channel (the microphone is delivering, so this frame's time is not a gap in its lane).
void on_loopback(PipelineState& s, const LaneEnv& env, const std::optional<Samples>& frame, bool mic_waiting = false);
// The 5 s route timer's answer: the pipeline asks the sound server off its own thread and hands
// the probe in.
void on_route_probe(PipelineState& s, const LaneEnv& env, const RouteProbe& probe);

// The lane watch: a lane whose thread has delivered nothing for longer than its bound is handled
// as a failed one (the same events and recovery), and a microphone lane that is down is kept at
// the clock's pace while the system-audio lane is quiet too. `*_queued`: frames of that lane wait
// in its channel, so it is not quiet. True when something is due now; the deadline is when
// something may next be due (nothing queued meanwhile).
bool lane_watch_due(const PipelineState& s, const CaptureLimits& limits, Clock::time_point now, bool mic_queued,
                    bool loopback_queued);
Clock::time_point lane_watch_deadline(const PipelineState& s, const CaptureLimits& limits);
void on_lane_watch(PipelineState& s, const LaneEnv& env, bool mic_queued, bool loopback_queued);

// Whether the chunk step may cut a chunk now: the microphone lane holds one, and the system-audio
// lane does too, or it does not flow, or it has kept the microphone waiting a chunk already.
bool chunk_due(const PipelineState& s, const CaptureLimits& limits, Clock::time_point now);

// Stops and joins a replaced capture thread on a short-lived thread of its own. If that thread
// cannot be started, the stop value is still sent (the old thread then ends unjoined).
void reap_capture_thread(CaptureThread thread);

}  // namespace quenzar::audio
