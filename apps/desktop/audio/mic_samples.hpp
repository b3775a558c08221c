#pragma once
// Turning what an input device delivers into mono 32-bit float samples.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quenzar::audio {

// Sample formats a device may offer; only the first three are captured.
enum class SampleFormat { F32, I16, U16, I8, I32, I64, U8, U32, U64, F64 };

// "F32", "I16", ... as shown in "unsupported sample format: {}".
std::string_view sample_format_name(SampleFormat format);
bool is_capturable(SampleFormat format);

// Native-endian interleaved samples to float: I16 / 32768, (U16 - 32768) / 32768, F32 as is.
// `bytes` holds whole samples of `format` (a trailing partial sample is ignored).
std::vector<float> samples_to_float(SampleFormat format, std::span<const std::byte> bytes);

// Averages the channels of each whole frame; fewer than 2 channels copies. Trailing samples of
// a partial frame are dropped.
std::vector<float> to_mono(std::span<const float> interleaved, std::size_t channels);

// Device-rate samples converted at a time: rate / 50, at least 160 (about 20 ms).
std::size_t chunk_frames(std::uint32_t rate);

// Largest absolute sample; NaN samples are ignored and an empty buffer gives 0.
float peak_amplitude(std::span<const float> samples);

}  // namespace quenzar::audio
