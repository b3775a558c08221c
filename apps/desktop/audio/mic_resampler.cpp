// Converting mono audio to 16 kHz in fixed-size chunks with libsamplerate.
#include "apps/desktop/audio/mic_resampler.hpp"

#include <samplerate.h>

#include <cmath>
#include <string>

namespace quenzar::audio {

void Resampler::Free::operator()(SRC_STATE_tag* s) const {
  if (s) src_delete(s);
}

Result<Resampler> Resampler::create(std::uint32_t input_rate, std::size_t chunk) {
  if (input_rate == 0 || chunk == 0) return Error("resampler: invalid input rate or chunk size");
  int err = 0;
  SRC_STATE* state = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &err);
  if (!state) return Error(std::string("resampler: ") + src_strerror(err));
  Resampler r;
  r.state_.reset(state);
  r.ratio_ = static_cast<double>(kTargetRate) / static_cast<double>(input_rate);
  r.chunk_ = chunk;
  if (!src_is_valid_ratio(r.ratio_)) return Error("resampler: unsupported ratio");
  return r;
}

Result<std::vector<float>> Resampler::process(std::span<const float> chunk) {
  if (chunk.size() != chunk_)
    return Error("resampler: expected " + std::to_string(chunk_) + " samples, got " + std::to_string(chunk.size()));
  // Room for the chunk's share plus what the filter may release from earlier calls.
  std::vector<float> out(static_cast<std::size_t>(std::ceil(chunk_ * ratio_)) + 64);
  SRC_DATA data{};
  data.data_in = chunk.data();
  data.input_frames = static_cast<long>(chunk.size());
  data.data_out = out.data();
  data.output_frames = static_cast<long>(out.size());
  data.src_ratio = ratio_;
  data.end_of_input = 0;
  std::size_t produced = 0;
  // libsamplerate may stop early when its output is full; feed the rest until all is consumed.
  while (data.input_frames > 0) {
    if (int err = src_process(state_.get(), &data); err != 0)
      return Error(std::string("resampler: ") + src_strerror(err));
    produced += static_cast<std::size_t>(data.output_frames_gen);
    data.data_in += data.input_frames_used;
    data.input_frames -= data.input_frames_used;
    if (data.input_frames > 0) {
      if (data.output_frames_gen == 0 && data.input_frames_used == 0) break;
      out.resize(out.size() + 256);
      data.data_out = out.data() + produced;
      data.output_frames = static_cast<long>(out.size() - produced);
    }
  }
  out.resize(produced);
  return out;
}

}  // namespace quenzar::audio
