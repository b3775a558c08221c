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
// A microphone frame, placed in its lane by its capture time (the lanes' invariant:
// pipeline_state.hpp).
void on_mic_frame(PipelineState& s, const LaneEnv& env, const CapturedFrame& frame);
// A system-audio frame, placed the same way, or nothing when `loopback_frames` closed.
void on_loopback(PipelineState& s, const LaneEnv& env, const std::optional<CapturedFrame>& frame);
// The 5 s route timer's answer: the pipeline asks the sound server off its own thread and hands
// the probe in.
void on_route_probe(PipelineState& s, const LaneEnv& env, const RouteProbe& probe);

// The lane watch: a lane whose thread has delivered nothing for longer than its bound is handled
// as a failed one (the same events and recovery), and while no device delivers into either lane,
// chunks of silence come due at the clock's pace. `*_queued`: frames of that lane wait in its
// channel, so it is not quiet. True when something is due now; the deadline is when something may
// next be due (nothing queued meanwhile).
bool lane_watch_due(const PipelineState& s, const CaptureLimits& limits, Clock::time_point now, bool mic_queued,
                    bool loopback_queued);
Clock::time_point lane_watch_deadline(const PipelineState& s, const CaptureLimits& limits);
void on_lane_watch(PipelineState& s, const LaneEnv& env, bool mic_queued, bool loopback_queued);

// Before chunks are cut: a lane no device delivers into (a failed microphone until a reopened
// device has opened, a system-audio lane that ended or failed until a restarted thread's first
// frame) is silence up to the present (half a second short of it while a reopened microphone
// opens), and a microphone lane that stays further behind the system
// audio than `lane_lead` is silence up to that bound. The microphone lane is padded here in whole
// chunks; a chunk gives a short system-audio lane the rest of its span as silence. Frames waiting
// in a lane's channel are served first: their times say what the lane holds.
void settle_lanes(PipelineState& s, const LaneEnv& env, bool mic_queued, bool loopback_queued);

// The next chunk's samples of both lanes: the same 100 ms of capture time from each, `began`
// moved on by as much. System audio short of a whole chunk (its lane is silent from there) gives
// what it holds, then silence. The microphone lane must hold a whole chunk.
struct ChunkSamples {
  Samples mic, loop;
  bool loop_short = false;
};
ChunkSamples take_chunk(Lanes& l);

// Whether the chunk step may cut the next chunk: both lanes hold its span of capture time (a
// silent system-audio lane holds it as silence), or the microphone lane leads the system audio's
// by more than `lane_lead`.
bool chunk_due(const PipelineState& s, const CaptureLimits& limits, bool loopback_queued);

// Stops and joins a replaced capture thread on a short-lived thread of its own. If that thread
// cannot be started, the stop value is still sent (the old thread then ends unjoined).
void reap_capture_thread(CaptureThread thread);

}  // namespace quenzar::audio
