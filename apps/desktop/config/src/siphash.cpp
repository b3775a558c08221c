// SipHash over little-endian 64-bit words, with 64- and 128-bit output and any round counts.
#include "apps/desktop/config/siphash.hpp"

#include <cstring>

namespace quenzar::config {
namespace {

// Computes keyed SipHash values of a byte string. absorb mixes the key into four state words,
// takes in the message eight bytes at a time and ends with a block that holds the length;
// siphash64 and siphash128 then run the finishing rounds and fold the words together. The wide
// flag given to absorb must match the constant mixed in afterwards, or the result is not SipHash.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
  std::uint64_t fold() const { return v0 ^ v1 ^ v2 ^ v3; }
};

std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  // Starting at the last byte makes p[0] the lowest, whatever the byte order of the machine.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Absorbs the message and the length block; leaves the state ready for finalization.
State absorb(int c_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes, bool wide) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le64(p + i);
    s.v3 ^= m;
    s.rounds(c_rounds);
    s.v0 ^= m;
  }
  unsigned char tail[8] = {};
  std::memcpy(tail, p + whole, n - whole);
  // The top byte is the length modulo 256. The tail holds at most seven bytes, so that byte is
  // free: 13 bytes give one whole word, then a tail of 5 with 13 on top.
  const std::uint64_t b = (static_cast<std::uint64_t>(n & 0xff) << 56) | load_le64(tail);
  s.v3 ^= b;
  s.rounds(c_rounds);
  s.v0 ^= b;
  return s;
}

}  // namespace

Hash128 siphash128(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  State s = absorb(c_rounds, k0, k1, bytes, true);
  s.v2 ^= 0xee;
  s.rounds(d_rounds);
  Hash128 out;
  out.low = s.fold();
  // The high half continues from the state that gave the low half, so low must be taken first.
  s.v1 ^= 0xdd;
  s.rounds(d_rounds);
  out.high = s.fold();
  return out;
}

std::uint64_t siphash64(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  State s = absorb(c_rounds, k0, k1, bytes, false);
  s.v2 ^= 0xff;
  s.rounds(d_rounds);
  return s.fold();
}

}  // namespace quenzar::config
