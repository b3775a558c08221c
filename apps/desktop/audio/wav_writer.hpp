#pragma once
// A 16-bit PCM WAV file written as it grows; finish() fills in the sizes of the header.
#include "apps/desktop/audio/free_file.hpp"

#include <cstdint>
#include <span>

namespace quenzar::audio {

struct WavWriter {
  FilePtr file;
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 16000;
  std::uint64_t data_bytes = 0;
};

// Writes the 44-byte header (sizes zero until finished).
Result<WavWriter> start_wav(FilePtr file, std::uint16_t channels, std::uint32_t sample_rate);
Status write_wav_samples(WavWriter& w, std::span<const std::int16_t> samples);
// Writes the final sizes and flushes; the file stays open until the writer is dropped.
Status finish_wav(WavWriter& w);

}  // namespace quenzar::audio
