#pragma once
// Everything one capture keeps across relay sessions, by concern: the lanes and their threads,
// processing, the per-chunk decisions, the watchdog, statistics and the outputs.
#include "apps/desktop/audio/capture_thread.hpp"
#include "apps/desktop/audio/echo_meter.hpp"
#include "apps/desktop/audio/meeting_log.hpp"
#include "apps/desktop/audio/processor.hpp"
#include "apps/desktop/audio/route_probe.hpp"
#include "apps/desktop/audio/time_limits.hpp"
#include "apps/desktop/audio/voice_detector.hpp"
#include "apps/desktop/audio/wav_writer.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenzar::audio {

using Clock = std::chrono::steady_clock;
using Samples = std::vector<float>;

inline constexpr std::size_t kChunk = 1600;  // 100 ms at 16 kHz
inline constexpr Clock::duration kChunkTime = std::chrono::milliseconds(100);
// A capture thread's frame (20 ms): how far a lane's samples may lie from their capture times.
inline constexpr std::size_t kFrameSamples = 320;

enum class MicMode { Live, Down };

struct MicCapture {
  MicMode mode = MicMode::Live;
  std::optional<CaptureThread> thread;
  std::string session_id;
  Sender<CapturedFrame> frames_tx;
  Sender<MicEvent> events_tx;
  std::optional<std::string> device;
  std::optional<MicPath> path;
  std::optional<Clock::time_point> failed_at, healthy_since;
  std::uint32_t failures = 0;
  bool reopened = false;
  bool event_seen = false;
  // The last sign of life of the recorded thread (its start, MicOpened, a frame) and whether a
  // frame has come since it started: a lane that stays quiet past its bound counts as failed.
  Clock::time_point heard_at = Clock::now();
  bool frames_since_start = false;
};

struct LoopbackCapture {
  std::optional<CaptureThread> thread;
  std::string session_id;
  std::optional<std::string> source;
  std::optional<Clock::time_point> failed_at;
  WeakSender<CapturedFrame> sender;
  std::uint32_t failures = 0;
  bool failed = false;
  bool first_frame_seen = false;
  Clock::time_point heard_at = Clock::now();  // as for the microphone
  bool frames_since_start = false;
};

struct BleedGate {
  bool active = false;
  std::uint32_t release_count = 0;
};

// The capture threads and the two lanes of samples they fill, and when the output route is next
// probed (the route decides what system audio follows and whether echo cancellation runs).
//
// The lanes hold audio by the moment it was captured. Both begin at `began`, the capture time of
// the next chunk's first sample, and every sample of either lane lies within one frame
// (kFrameSamples) of the moment it was captured. So at every chunk cut both lanes hold the same
// span of capture time, [began, began + 100 ms), each within one frame. Everything that fills or
// cuts the lanes keeps this: a frame is placed by its capture time, a gap before it beyond one
// frame (a pause, a lost buffer, a failed device's time) becoming silence and time the lane
// already holds not being taken twice (supervision.cpp, place_frame); a lane no device delivers
// into is silence up to the present (settle_lanes); a cut takes 100 ms of both and moves `began`
// on by as much (take_chunk).
struct Lanes {
  MicCapture mic;
  LoopbackCapture loopback;
  std::optional<Receiver<CapturedFrame>> loopback_rx;
  Samples mic_samples, loopback_samples;
  // None until the microphone's first audio, where the capture begins (or until the microphone is
  // known to deliver none: a device that fails before its first frame).
  std::optional<Clock::time_point> began;
  // Until then: the capture time of the system audio held meanwhile (the lane's first sample).
  std::optional<Clock::time_point> loopback_began;
  Clock::time_point route_deadline = Clock::now() + CaptureLimits{}.route_every;
};

// Cleaning and detection of the microphone's chunks, and the echo meter of the current route.
struct Processing {
  AudioProcessor processor;
  bool aec_on = false;
  VoiceDetector vad;
  bool speech = false;
  EchoMeter echo_meter;
  OutputRoute echo_meter_route = OutputRoute::Isolated;
  std::uint32_t fallbacks = 0;
};

// The per-chunk decisions: the bleed gate, the hard mute, speech activity and its churn.
struct Decisions {
  BleedGate bleed;
  bool bleed_was_active = false;
  std::uint32_t mute_hold = 0;
  bool was_muted = false;
  bool active = false;
  std::uint32_t quiet_chunks = 0;
  std::uint32_t keep_hold = 0;
  std::uint32_t toggles = 0;
  std::optional<Clock::time_point> toggle_window_start;
};

enum class WatchdogPhase {
  Watching,  // the first 30 s: looking for system audio that is only silence
  Judged,    // the 30 s have passed and the verdict was given
  Disarmed,  // the system-audio lane failed, which the page was told about already
};

// The silent-system-audio watchdog of the capture's first 30 s.
struct Watchdog {
  WatchdogPhase phase = WatchdogPhase::Watching;
  Clock::time_point started_at = Clock::now();
  bool loop_signal_seen = false;
  std::uint32_t active_mic_chunks = 0;
};

// What the meeting log's frame lines and totals report: the current 5 s window and the capture.
struct Statistics {
  std::optional<Clock::time_point> window_started_at;  // opened by the first chunk
  Clock::time_point stream_started_at = Clock::now();
  std::uint64_t window_chunks = 0, window_frames = 0, window_bytes = 0, window_non_silent_frames = 0,
                window_non_silent_bytes = 0, window_loop_starved = 0, total_frames = 0, total_bytes = 0,
                total_non_silent_bytes = 0;
  bool first_chunk_logged = false;
};

struct Outputs {
  std::optional<WavWriter> recording;
  std::optional<MeetingLog> meeting_log;
};

struct PipelineState {
  Lanes lanes;
  Processing processing;
  Decisions decisions;
  Watchdog watchdog;
  Statistics stats;
  Outputs outputs;
};

// Values that belong to one relay session (or to the chunks kept while none runs).
struct SessionValues {
  Clock::time_point last_silence_report_at = Clock::now();
};

}  // namespace quenzar::audio
