#pragma once
// A 16-bit PCM WAV file written as it grows; finish_wav fills in the sizes of the header, and
// every kWavHeaderRefresh of audio they are refreshed on the way, so that a program killed
// mid-capture leaves a file players read up to the last refresh. Samples go straight to the file
// (no user-space buffer, so they are in the file before any header that counts them), and the
// header counts only what the file took, in whole frames: a full disk costs the refused audio,
// never a header that claims it. Errors carry the operating system's text. One writer per thread.
#include "apps/desktop/audio/free_file.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quenzar::audio {

// How much audio the header may lag behind the file while it is written.
inline constexpr std::chrono::seconds kWavHeaderRefresh{2};

struct WavWriter {
  FilePtr file;
  std::string path;  // where the file was created, for what is told about it
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 16000;
  std::uint64_t data_bytes = 0;           // whole frames that reached the file
  std::uint64_t lost_bytes = 0;           // bytes the file refused
  std::optional<std::string> first_loss;  // why the first refused bytes were refused
  // Whether the last write was refused, why, and what had been lost before these refusals began.
  bool refusing = false;
  std::string refusal;
  std::uint64_t lost_before_refusing = 0;
  std::uint64_t header_bytes = 0;  // the data size the header claims
};

// Writes the 44-byte header (sizes zero until finished).
Result<WavWriter> start_wav(FilePtr file, std::uint16_t channels, std::uint32_t sample_rate);
// An error when some of the samples did not reach the file; the writer goes on after what did.
Status write_wav_samples(WavWriter& w, std::span<const std::int16_t> samples);
// Cuts a partial frame left by a failed write and writes the final sizes; the file stays open
// until the writer is dropped.
Status finish_wav(WavWriter& w);

// Seconds of audio in `bytes` of this writer's frames.
double wav_seconds(const WavWriter& w, std::uint64_t bytes);

}  // namespace quenzar::audio
