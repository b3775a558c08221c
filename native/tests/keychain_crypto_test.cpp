// The session algorithm's building blocks against independently computed values, and its rejections.
#include "keychain/secret_crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <string>

namespace quenzar::keychain {
namespace {

// Checks the key exchange, key derivation and secret encryption against fixed values, against each
// other and against malformed input. The helpers turn hex into bytes and back, so expected values
// can stand as text. Fixed ciphertexts pin down the format, which a round trip alone could not do,
// since two matching mistakes would cancel out. hex reads two digits at a time and drops an odd
// last one.
Bytes hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex_of(const SessionKey& key) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : key) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

const SessionKey kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const Bytes kIv = hex("0f0e0d0c0b0a09080706050403020100");

TEST(KeychainCrypto, HkdfMatchesIndependentComputation) {
  Bytes counting(128);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex_of(*hkdf_session_key(counting)), "d030a065c4f99245756b6fc30d00a294");
  // A shared secret with leading zero bytes arrives short and must be padded back to the group size.
  EXPECT_EQ(hex_of(*hkdf_session_key(Bytes{5})), "53320521b4dd9a4afd86641bebe7026d");
}

TEST(KeychainCrypto, BothSidesDeriveTheSameKey) {
  auto client = dh_generate();
  auto service = dh_generate();
  ASSERT_TRUE(client && service);
  EXPECT_EQ(client->public_value.size(), 128u);
  EXPECT_NE(client->public_value, service->public_value);
  // Each side combines its own private half with the other's public value, so equal results show
  // that both reach one shared secret.
  auto a = dh_session_key(*client, service->public_value);
  auto b = dh_session_key(*service, client->public_value);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(KeychainCrypto, DegeneratePeerValuesAreRefused) {
  auto client = dh_generate();
  ASSERT_TRUE(client);
  // Passing null makes OpenSSL allocate the number, so the test owns it and frees it below.
  BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
  Bytes prime(128), prime_minus_one(128);
  BN_bn2binpad(p, prime.data(), 128);
  BN_sub_word(p, 1);
  BN_bn2binpad(p, prime_minus_one.data(), 128);
  BN_free(p);
  // 0, 1 and p - 1 would confine the shared secret to a few predictable values; p is outside the
  // range, and 129 bytes is one more than the group size.
  for (const Bytes& peer : {Bytes{}, Bytes{0}, Bytes{1}, prime_minus_one, prime, Bytes(129, 1)})
    EXPECT_FALSE(dh_session_key(*client, peer)) << "peer of " << peer.size() << " bytes";
}

TEST(KeychainCrypto, DecryptsKnownCiphertexts) {
  struct Case {
    const char* ciphertext;
    std::string plaintext;
  } cases[] = {
      {"c83fd963a67b9a49b600b786b0d899a4", "h\xc3\xa9llo"},
      {"ef780c3e023651e6583492ae45a6b166", ""},  // an empty secret is one block of padding
  };
  for (const auto& c : cases) {
    auto plain = decrypt_secret(kKey, kIv, hex(c.ciphertext));
    ASSERT_TRUE(plain) << c.ciphertext;
    EXPECT_EQ(plain->bytes, c.plaintext);
  }
}

TEST(KeychainCrypto, RoundTripUsesAFreshIvEachTime) {
  for (const std::string& secret :
       {std::string(), std::string("x"), std::string(16, 'a'), std::string("\xff\xfe", 2)}) {
    auto first = encrypt_secret(kKey, secret);
    auto second = encrypt_secret(kKey, secret);
    ASSERT_TRUE(first && second);
    // Padding is always added, so 0 or 1 bytes give 16, and a full block of 16 gives (16 / 16 + 1)
    // * 16 = 32.
    EXPECT_EQ(first->ciphertext.size(), (secret.size() / 16 + 1) * 16);
    EXPECT_NE(first->iv, second->iv);
    EXPECT_EQ(decrypt_secret(kKey, first->iv, first->ciphertext)->bytes, secret);
  }
}

TEST(KeychainCrypto, MalformedValuesDoNotDecrypt) {
  const Bytes good = hex("c83fd963a67b9a49b600b786b0d899a4");
  SessionKey wrong = kKey;
  // One flipped key bit is enough to scramble the whole decrypted block, its padding included.
  wrong[0] ^= 1;
  EXPECT_FALSE(decrypt_secret(kKey, kIv, Bytes{}));
  EXPECT_FALSE(decrypt_secret(kKey, kIv, Bytes(good.begin(), good.end() - 1)));
  EXPECT_FALSE(decrypt_secret(kKey, Bytes(kIv.begin(), kIv.end() - 1), good));
  EXPECT_FALSE(decrypt_secret(wrong, kIv, good));  // garbage padding
}

}  // namespace
}  // namespace quenzar::keychain
