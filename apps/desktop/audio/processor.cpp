// The WebRTC audio processor of one capture: echo cancellation and gain over 10 ms frames.
#include "apps/desktop/audio/processor.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <fmt/format.h>

namespace quenzar::audio {

void ApmDeleter::operator()(webrtc::AudioProcessing* apm) const { delete apm; }

namespace {
Error lib_error(int code) { return Error(fmt::format("webrtc audio processing error {}", code)); }
}  // namespace

Result<AudioProcessor> create_audio_processor(bool aec_on) {
  webrtc::Config config;
  // The experimental AGC would take over the adaptive digital gain configured below.
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  // The processor is told no device delay; let the canceller find the echo path itself.
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  AudioProcessor p;
  p.apm.reset(webrtc::AudioProcessing::Create(config));
  if (!p.apm) return Error("allocation failed").context("create webrtc audio processor");
  webrtc::ProcessingConfig pc = {{webrtc::StreamConfig(kProcessorRate, 1), webrtc::StreamConfig(kProcessorRate, 1),
                                  webrtc::StreamConfig(kProcessorRate, 1), webrtc::StreamConfig(kProcessorRate, 1)}};
  if (int rc = p.apm->Initialize(pc); rc != 0) return lib_error(rc).context("create webrtc audio processor");
  if (auto s = configure_audio_processor(p, aec_on); !s) return s.error().context("create webrtc audio processor");
  return p;
}

Status configure_audio_processor(AudioProcessor& p, bool aec_on) {
  auto* apm = p.apm.get();
  int rc = 0;
  auto check = [&](int r) {
    if (r != 0 && rc == 0) rc = r;
  };
  check(apm->high_pass_filter()->Enable(false));
  check(apm->noise_suppression()->Enable(false));
  check(apm->voice_detection()->Enable(false));
  check(apm->level_estimator()->Enable(false));
  check(apm->echo_control_mobile()->Enable(false));
  check(apm->echo_cancellation()->enable_drift_compensation(false));
  check(apm->echo_cancellation()->Enable(aec_on));
  // Closest this library comes to an adaptive digital gain with 5 dB headroom starting at 15 dB:
  // a -5 dBFS target and 15 dB of compression gain, limiter on.
  auto* agc = apm->gain_control();
  check(agc->set_mode(webrtc::GainControl::kAdaptiveDigital));
  check(agc->set_target_level_dbfs(5));
  check(agc->set_compression_gain_db(15));
  check(agc->enable_limiter(true));
  check(agc->Enable(true));
  if (rc != 0) return lib_error(rc).context("configure webrtc audio processor");
  p.aec_on = aec_on;
  return Ok{};
}

Status process_render_frame(AudioProcessor& p, float* frame) {
  webrtc::StreamConfig sc(kProcessorRate, 1);
  float* channels[1] = {frame};
  if (int rc = p.apm->ProcessReverseStream(channels, sc, sc, channels); rc != 0)
    return lib_error(rc).context("apm process_render_frame");
  return Ok{};
}

Status process_capture_frame(AudioProcessor& p, float* frame) {
  webrtc::StreamConfig sc(kProcessorRate, 1);
  float* channels[1] = {frame};
  // With echo cancellation on, this library refuses every capture frame without a delay.
  p.apm->set_stream_delay_ms(0);
  if (int rc = p.apm->ProcessStream(channels, sc, sc, channels); rc != 0)
    return lib_error(rc).context("apm process_capture_frame");
  return Ok{};
}

}  // namespace quenzar::audio
