#pragma once
// The system-audio thread: records a PulseAudio monitor source (by default the default sink's)
// and sends mono 16 kHz float frames of about 20 ms, each with the moment it was captured, on
// `loopback_frames`. It reports nothing
// else: its end, for any reason, shows as `loopback_frames` closing once its sender is gone.
#include "apps/desktop/audio/capture_thread.hpp"
#include "apps/desktop/audio/channel.hpp"
#include "platform/base/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quenzar::audio {

inline constexpr const char* kDefaultMonitorSource = "@DEFAULT_MONITOR@";

// Starts "quenzar-loopback-<first 8 bytes of the session id>" (2 MiB stack). Errors:
// "spawn loopback thread" caused by the OS error.
Result<CaptureThread> spawn_loopback(std::string session_id, Sender<CapturedFrame> loopback_frames,
                                     std::optional<std::string> source);

// The thread body. Ends on a stop value or a closed stop channel, when the pipeline drops its
// receiver, or on an error (logged).
void run_loopback_capture(std::string session_id, std::optional<std::string> source,
                          Sender<CapturedFrame> loopback_frames, Receiver<Unit> stop);

// One fragment from the server as samples: whole floats of `data`, or, for a hole (no data but
// a length), that many bytes of silence.
std::vector<float> fragment_samples(const void* data, std::size_t bytes);

}  // namespace quenzar::audio
