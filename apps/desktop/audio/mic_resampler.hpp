#pragma once
// Band-limited conversion of mono audio to 16 kHz, one fixed-size chunk at a time.
//
// libsamplerate's medium sinc converter stands in for a windowed-sinc design (sinc length 128,
// 128-times oversampled table with linear interpolation, Blackman-Harris squared window, cutoff
// at 0.95 of the lower Nyquist frequency): its pass band (about 90 % of the lower Nyquist
// frequency at 121 dB stop-band attenuation) is slightly narrower, which at 16 kHz output only
// trims content above ~7.2 kHz that speech recognition does not use. It keeps the converter's
// state across calls, so consecutive chunks join without clicks.
#include "platform/base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct SRC_STATE_tag;

namespace quenzar::audio {

inline constexpr std::uint32_t kTargetRate = 16'000;

class Resampler {
 public:
  // Mono, `input_rate` to 16 kHz, `chunk` input samples per call.
  static Result<Resampler> create(std::uint32_t input_rate, std::size_t chunk);

  // Converts exactly one chunk; the output holds about chunk × 16000 / input_rate samples
  // (fewer on the first calls while the filter fills). An error means this chunk is lost.
  Result<std::vector<float>> process(std::span<const float> chunk);

  double ratio() const { return ratio_; }
  std::size_t chunk() const { return chunk_; }

 private:
  struct Free {
    void operator()(SRC_STATE_tag* s) const;
  };
  std::unique_ptr<SRC_STATE_tag, Free> state_;
  double ratio_ = 1.0;
  std::size_t chunk_ = 0;
};

}  // namespace quenzar::audio
