#pragma once
// SipHash with one compression and three finalization rounds, 128-bit output. The asset
// table's generator and its run-time look-up must agree on it bit for bit.
#include <cstdint>
#include <string_view>

namespace quenzar::config {

struct Hash128 {
  std::uint64_t low = 0;   // first finalization output
  std::uint64_t high = 0;  // second finalization output
};

// Generic form, so the rounds can be checked against published SipHash-2-4 vectors.
Hash128 siphash128(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes);
std::uint64_t siphash64(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

inline Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return siphash128(1, 3, k0, k1, bytes);
}

}  // namespace quenzar::config
