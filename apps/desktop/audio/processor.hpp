#pragma once
// The WebRTC audio processor of one capture: echo cancellation (loudspeakers only) and
// adaptive digital gain on the microphone, fed 10 ms frames of 160 samples at 16 kHz.
#include "platform/base/result.hpp"

#include <memory>

namespace webrtc {
class AudioProcessing;
}

namespace quenzar::audio {

inline constexpr int kProcessorRate = 16000;
inline constexpr int kProcessorFrame = 160;

struct ApmDeleter {
  void operator()(webrtc::AudioProcessing* apm) const;
};

struct AudioProcessor {
  std::unique_ptr<webrtc::AudioProcessing, ApmDeleter> apm;
  bool aec_on = false;
};

// Error: "create webrtc audio processor" with the library's reason.
Result<AudioProcessor> create_audio_processor(bool aec_on);
// Applies the configuration again with the echo canceller on or off.
Status configure_audio_processor(AudioProcessor& p, bool aec_on);
// Far-end (what the loudspeakers play): 160 samples, not modified.
Status process_render_frame(AudioProcessor& p, float* frame);
// Near-end (the microphone): 160 samples, processed in place.
Status process_capture_frame(AudioProcessor& p, float* frame);

}  // namespace quenzar::audio
