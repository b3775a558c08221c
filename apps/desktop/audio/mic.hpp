#pragma once
// The microphone thread: one input device through ALSA, turned into mono 16 kHz float frames of
// about 20 ms, each with the moment it was captured, on `mic_frames`, with `MicOpened` /
// `MicFailed` on `mic_events`.
#include "apps/desktop/audio/capture_thread.hpp"
#include "apps/desktop/audio/channel.hpp"
#include "platform/base/result.hpp"
#include "apps/desktop/audio/mic_alsa.hpp"
#include "apps/desktop/audio/mic_resampler.hpp"
#include "apps/desktop/audio/time_limits.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <string>
#include <vector>

namespace quenzar::audio {

inline constexpr std::size_t kMicBuffersCapacity = 32;

// Starts "quenzar-mic-<first 8 bytes of the session id>" (2 MiB stack). Without a device name
// the default input is used. Errors: "spawn mic thread" caused by the OS error. While two
// microphone threads of earlier captures still run, the new one waits for one of them to end
// before it opens the device; when none has ended within `place_wait` (they are stuck on a sound
// server that does not answer) it sends `MicFailed` to `mic_events` and ends.
Result<CaptureThread> spawn_mic_capture(std::string session_id, Sender<CapturedFrame> mic_frames,
                                        Sender<MicEvent> mic_events, std::optional<std::string> device, MicPath path,
                                        std::chrono::milliseconds place_wait = CaptureLimits{}.mic_place);

// The device layer as the thread sees it: open an input (the named one, or the default), start
// it feeding `callbacks`, and hand back its rate and an owner that keeps it running.
struct MicInputStream {
  std::uint32_t rate = 0;
  std::shared_ptr<void> stream;  // dropping it stops the device
};
struct MicInputFailure {
  Error error;
  bool device_missing = false;  // the requested name was not among the input devices
};
using MicInputOpened = std::variant<MicInputStream, MicInputFailure>;
using MicInputOpen = std::function<MicInputOpened(const std::optional<std::string>&, InputCallbacks)>;

// ALSA: exact-name match among the listed input devices, default configuration, F32/I16/U16.
MicInputOpen alsa_mic_input();

// The thread body: opens the device, reports MicOpened, streams until stopped, and reports
// MicFailed when anything but a stop ended it (a stream that fails to start included).
void run_mic_capture(std::string session_id, std::optional<std::string> device, Sender<CapturedFrame> mic_frames,
                     Sender<MicEvent> mic_events, Receiver<Unit> stop, const MicInputOpen& open_input);

// The streaming loop between the device callbacks and `mic_frames`. Returns when stopped
// (success), or with the error that ended the capture. A stream whose buffer channel closes
// without a stop counts as failed: the device has stopped delivering.
Status process_mic_stream(const std::string& session_id, Sender<CapturedFrame>& mic_frames, Receiver<Unit>& stop,
                          Receiver<CapturedFrame>& mic_buffers, Receiver<std::string>& mic_errors, std::size_t chunk,
                          Resampler* converter, std::uint32_t device_rate);

}  // namespace quenzar::audio
