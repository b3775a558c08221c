// Levels in dB, the dithered 16-bit encoder and the interleaving of the two lanes.
#include "apps/desktop/audio/mixer.hpp"

#include <algorithm>
#include <cmath>

namespace quenzar::audio {

// Measures levels, pairs two lanes sample by sample, and turns floats into dithered 16-bit
// integers and those into bytes. The encoder draws its noise from a generator state passed by
// reference and left advanced, so the sequence runs on across calls; encode_linear16 keeps one
// such state per thread, which spares it any locking.
float level_db(std::span<const float> samples) {
  if (samples.empty()) return -100.0f;
  float sum = 0;
  for (float s : samples) sum += s * s;
  float rms = std::sqrt(sum / static_cast<float>(samples.size()));
  // Written as a negation so that a NaN level also ends here.
  if (!(rms >= 1e-10f)) return -100.0f;
  return 20.0f * std::log10(rms);
}

std::vector<float> interleave_lanes(std::span<const float> mic, std::span<const float> loop) {
  std::vector<float> out;
  out.reserve(mic.size() * 2);
  for (std::size_t i = 0; i < mic.size(); ++i) {
    out.push_back(mic[i]);
    out.push_back(loop[i]);
  }
  return out;
}

namespace {
constexpr std::uint32_t kSeed = 1838702241u;
std::uint32_t draw(std::uint32_t x) {
  // Xorshift maps 0 to 0 for good, so a fresh state of 0 is replaced by the seed.
  if (x == 0) x = kSeed;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}
}  // namespace

std::vector<std::int16_t> encode_linear16_with(std::span<const float> samples, std::uint32_t& state) {
  std::vector<std::int16_t> out;
  out.reserve(samples.size());
  constexpr float k2m32 = 1.0f / 4294967296.0f;
  for (float x : samples) {
    x = std::clamp(x, -1.0f, 1.0f);
    std::uint32_t d = draw(state);
    std::uint32_t e = draw(d);
    state = e;
    // The difference of two even draws is triangular around 0, between -1 and 1.
    float dither = static_cast<float>(d) * k2m32 - static_cast<float>(e) * k2m32;
    float v = std::round(dither + x * 32767.0f);  // halves away from zero
    // Dither can lift full scale past the range: 32767 + 0.7 rounds to 32768.
    v = std::clamp(v, -32768.0f, 32767.0f);
    out.push_back(static_cast<std::int16_t>(v));
  }
  return out;
}

std::vector<std::int16_t> encode_linear16(std::span<const float> samples) {
  thread_local std::uint32_t state = 0;
  return encode_linear16_with(samples, state);
}

std::vector<std::uint8_t> to_le_bytes(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> out;
  out.reserve(samples.size() * 2);
  for (std::int16_t s : samples) {
    // -2 becomes 0xFFFE and goes out as FE, FF.
    auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

}  // namespace quenzar::audio
