#pragma once
// The microphone thread: one input device through ALSA, turned into mono 16 kHz float frames of
// about 20 ms on `mic_frames`, with `MicOpened` / `MicFailed` on `mic_events`.
#include "audio/capture_thread.hpp"
#include "audio/channel.hpp"
#include "audio/error.hpp"
#include "audio/mic_resampler.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenzar::audio {

using SampleBuffer = std::vector<float>;

inline constexpr std::size_t mic_buffers_capacity = 32;

// Starts "quenzar-mic-<first 8 bytes of the session id>" (2 MiB stack). Without a device name
// the default input is used. Errors: "spawn mic thread" caused by the OS error.
Result<CaptureThread> spawn_mic_capture(std::string session_id, Sender<SampleBuffer> mic_frames,
                                        Sender<MicEvent> mic_events, std::optional<std::string> device,
                                        MicPath path);

// The thread body: opens the device, reports MicOpened, streams until stopped, and reports
// MicFailed when anything but a stop ended it.
void run_mic_capture(std::string session_id, std::optional<std::string> device, Sender<SampleBuffer> mic_frames,
                     Sender<MicEvent> mic_events, Receiver<Unit> stop);

// The streaming loop between the device callbacks and `mic_frames`. Returns when stopped
// (success), or with the error that ended the capture. A stream whose buffer channel closes
// without a stop counts as failed: the device has stopped delivering.
Status process_mic_stream(const std::string& session_id, Sender<SampleBuffer>& mic_frames, Receiver<Unit>& stop,
                          Receiver<SampleBuffer>& mic_buffers, Receiver<std::string>& mic_errors,
                          std::size_t chunk, Resampler* converter, std::uint32_t device_rate);

}  // namespace quenzar::audio
