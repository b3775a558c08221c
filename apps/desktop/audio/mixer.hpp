#pragma once
// Levels, the dithered 16-bit encoder and lane interleaving.
#include <cstdint>
#include <span>
#include <vector>

namespace quenzar::audio {

// 20·log10(rms) in 32-bit floats; -100 for an empty or (near) silent chunk.
float level_db(std::span<const float> samples);

// For each i: mic[i], loop[i]. `loop` must be at least as long as `mic`.
std::vector<float> interleave_lanes(std::span<const float> mic, std::span<const float> loop);

// Clamp, add triangular dither of ±1 LSB from the xorshift `state`, round half away from zero.
std::vector<std::int16_t> encode_linear16_with(std::span<const float> samples, std::uint32_t& state);
// The same with this thread's own dither state.
std::vector<std::int16_t> encode_linear16(std::span<const float> samples);
// Little-endian bytes of the samples.
std::vector<std::uint8_t> to_le_bytes(std::span<const std::int16_t> samples);

}  // namespace quenzar::audio
