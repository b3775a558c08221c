// SipHash against OpenSSL's implementation, and perfect-hash layouts: a slot per key, the same
// layout for the same keys, duplicate keys refused, an empty table.
#include "apps/desktop/config/perfect_hash.hpp"
#include "apps/desktop/config/siphash.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <set>

namespace {

using namespace quenzar::config;

// OpenSSL's SipHash MAC with chosen round counts serves as the independent reference.
std::vector<unsigned char> openssl_siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view msg,
                                           std::size_t out_len) {
  // The 16 key bytes are k0 and then k1, each with its lowest byte first: k0 = 0x0706050403020100
  // gives the bytes 00, 01, up to 07.
  unsigned char key[16];
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<unsigned char>(k0 >> (8 * i));
    key[8 + i] = static_cast<unsigned char>(k1 >> (8 * i));
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The parameter array stores pointers to these variables, so they must stay alive until
  // EVP_MAC_init has read them.
  unsigned int c_rounds = c, d_rounds = d;
  // The output length is set before the hash starts because SipHash mixes it into its state: the
  // 8-byte result is not the first half of the 16-byte one.
  std::size_t size = out_len;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  std::vector<unsigned char> out(out_len);
  std::size_t written = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()), 1);
  EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &written, out.size()), 1);
  EXPECT_EQ(written, out_len);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

// Turns result words into the byte order OpenSSL writes, lowest byte first. For a 128-bit hash the
// caller passes low before high.
std::vector<unsigned char> le_bytes(std::initializer_list<std::uint64_t> words) {
  std::vector<unsigned char> out;
  for (std::uint64_t w : words) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(w >> (8 * i)));
  }
  return out;
}

TEST(SipHash, AgreesWithOpenssl) {
  std::string msg;
  // As 37 is odd, the 40 bytes all differ, and some exceed 127 (i = 4 gives 153), which would
  // expose sign extension when bytes are widened to words.
  for (int i = 0; i < 40; ++i) msg.push_back(static_cast<char>(i * 37 + 5));
  const std::pair<std::uint64_t, std::uint64_t> keys[] = {
      {0, 0}, {0, 0x0123456789abcdefULL}, {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}};
  // Every tail length 0-7, one and several whole blocks.
  for (std::size_t len : {0, 1, 3, 7, 8, 9, 15, 16, 17, 40}) {
    for (const auto& [k0, k1] : keys) {
      const std::string_view m(msg.data(), len);
      for (const auto& [c, d] : {std::pair{1, 3}, std::pair{2, 4}}) {
        SCOPED_TRACE(testing::Message() << "len " << len << " k1 " << k1 << " SipHash-" << c << "-" << d);
        const Hash128 h = siphash128(c, d, k0, k1, m);
        EXPECT_EQ(le_bytes({h.low, h.high}), openssl_siphash(c, d, k0, k1, m, 16));
        EXPECT_EQ(le_bytes({siphash64(c, d, k0, k1, m)}), openssl_siphash(c, d, k0, k1, m, 8));
      }
    }
  }
  // The fixed-round function must equal the general one with 1 and 3 rounds, which the loop above
  // has already compared with OpenSSL.
  const Hash128 h13 = siphash13_128(0, 42, "/index.html");
  const Hash128 generic = siphash128(1, 3, 0, 42, "/index.html");
  EXPECT_EQ(h13.low, generic.low);
  EXPECT_EQ(h13.high, generic.high);
}

TEST(PerfectHash, EveryKeyGetsItsOwnSlot) {
  // The sizes sit around the bucket limit of five keys: 5 keys make one bucket and 6 make two,
  // while 132 make 27 and 1000 make 200.
  for (std::size_t n : {1, 2, 5, 6, 132, 1000}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/assets/chunk-" + std::to_string(i * 2654435761u) + ".js");
    const auto result = build_perfect_hash(keys);
    ASSERT_TRUE(std::holds_alternative<PerfectHashLayout>(result)) << n;
    const auto& layout = std::get<PerfectHashLayout>(result);
    // This is n / 5 rounded up, one displacement pair for each bucket.
    EXPECT_EQ(layout.displacements.size(), (n + 4) / 5) << n;
    // An assertion, not an expectation, because the loop below indexes key_at_slot with the slots
    // it gets.
    ASSERT_EQ(layout.key_at_slot.size(), n);
    std::set<std::size_t> slots;
    for (std::size_t k = 0; k < n; ++k) {
      // Repeats a run-time look-up: hash the key with the layout's hash key, then combine the
      // parts with the displacements. The slot found must lead back to the same key index.
      const auto slot = slot_index(hash_parts(layout.hash_key, keys[k]), layout.displacements, n);
      ASSERT_TRUE(slot.has_value());
      EXPECT_EQ(layout.key_at_slot[*slot], k);
      slots.insert(*slot);
    }
    // n different slots in a table of n entries mean that no slot is left empty and no two keys
    // share one.
    EXPECT_EQ(slots.size(), n);
  }
}

TEST(PerfectHash, OneKeyNeedsNoDisplacement) {
  const std::vector<std::string> keys = {"/index.html"};
  const auto result = build_perfect_hash(keys);
  const auto& layout = std::get<PerfectHashLayout>(result);
  // One key makes one bucket, (1 + 4) / 5 = 1, and its pair is expected to stay at zero.
  ASSERT_EQ(layout.displacements.size(), 1u);
  EXPECT_EQ(layout.displacements[0].d1, 0u);
  EXPECT_EQ(layout.displacements[0].d2, 0u);
}

TEST(PerfectHash, SameKeysSameLayout) {
  const std::vector<std::string> keys = {"/a", "/b", "/c", "/d", "/e", "/f", "/g"};
  const auto ra = build_perfect_hash(keys);
  const auto rb = build_perfect_hash(keys);
  const auto& a = std::get<PerfectHashLayout>(ra);
  const auto& b = std::get<PerfectHashLayout>(rb);
  // The hash key is part of the layout, so the builder must also arrive at it in a repeatable way;
  // a random choice would make the result differ between runs.
  EXPECT_EQ(a.hash_key, b.hash_key);
  EXPECT_EQ(a.key_at_slot, b.key_at_slot);
}

TEST(PerfectHash, DuplicateKeyIsAClearError) {
  // The equal keys are not neighbours, so a check of adjacent input entries would miss them.
  const std::vector<std::string> keys = {"/a.js", "/b.js", "/a.js"};
  const auto result = build_perfect_hash(keys);
  ASSERT_TRUE(std::holds_alternative<PerfectHashError>(result));
  EXPECT_NE(std::get<PerfectHashError>(result).message.find("\"/a.js\" occurs twice"), std::string::npos);
}

TEST(PerfectHash, EmptyTableFindsNothing) {
  const auto result = build_perfect_hash(std::vector<std::string>{});
  const auto& layout = std::get<PerfectHashLayout>(result);
  EXPECT_TRUE(layout.displacements.empty());
  // With no slots there is nothing to reduce a hash to, so slot_index must report a miss instead
  // of dividing by zero or reading a displacement.
  EXPECT_FALSE(slot_index(hash_parts(0, "/x"), layout.displacements, 0).has_value());
}

}  // namespace
