// The session algorithm with OpenSSL: Diffie-Hellman key pair and shared secret, HKDF to the AES
// key, AES-128-CBC encryption and decryption; secret bytes wiped when freed.
#include "keychain/secret_crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>

namespace quenzar::keychain {

namespace {

// Width in bytes of the 1024-bit group. Private exponents, public values and shared secrets are
// all handled as big-endian numbers of this length.
constexpr size_t kGroupBytes = 128;

// Wipes the number before freeing it, because the same deleter also holds the private exponent and
// the shared secret.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Passing null makes OpenSSL allocate a new BIGNUM that the caller owns, so each call returns its
// own copy of the prime, or null if the allocation fails. Callers test for null together with
// their other numbers.
Bn group_prime() { return Bn(BN_get_rfc2409_prime_1024(nullptr)); }

}  // namespace

// Covers only the current size of the string. This is why decrypt_secret wipes the unused tail
// itself before it shrinks the buffer.
SecretBytes::~SecretBytes() {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// A pair that was moved from has an empty private vector, so the destructor skips it and the new
// owner does the wiping.
DhKeyPair::~DhKeyPair() {
  if (!private_value.empty()) OPENSSL_cleanse(private_value.data(), private_value.size());
}

// Draws a random 1024-bit exponent x and publishes 2^x mod p. The private half stays in the pair
// for dh_session_key, which raises the peer's value to the same exponent.
std::optional<DhKeyPair> dh_generate() {
  DhKeyPair pair;
  pair.private_value.resize(kGroupBytes);
  if (RAND_priv_bytes(pair.private_value.data(), static_cast<int>(kGroupBytes)) != 1) return std::nullopt;
  Bn p = group_prime();
  Bn g(BN_new());
  Bn x(BN_bin2bn(pair.private_value.data(), static_cast<int>(kGroupBytes), nullptr));
  Bn y(BN_new());
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  // One test covers every allocation above. The null checks come first, so g is known to exist by
  // the time it is set to the generator.
  if (!p || !g || !x || !y || !ctx || BN_set_word(g.get(), 2) != 1) return std::nullopt;
  // Selects OpenSSL's constant-time exponentiation, so the running time does not depend on the
  // bits of the secret exponent. It has to be set before BN_mod_exp.
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp(y.get(), g.get(), x.get(), p.get(), ctx.get()) != 1) return std::nullopt;
  pair.public_value.resize(kGroupBytes);
  // Pads with leading zeros to the full width. A result that needs only 127 bytes is still written
  // as 128, with the first byte 0.
  if (BN_bn2binpad(y.get(), pair.public_value.data(), static_cast<int>(kGroupBytes)) < 0) return std::nullopt;
  return pair;
}

std::optional<SessionKey> dh_session_key(const DhKeyPair& own, const Bytes& peer_public) {
  // A value shorter than 128 bytes is accepted, since it is read as a big-endian number and
  // missing leading zeros do not change it.
  if (peer_public.empty() || peer_public.size() > kGroupBytes) return std::nullopt;
  Bn p = group_prime();
  Bn peer(BN_bin2bn(peer_public.data(), static_cast<int>(peer_public.size()), nullptr));
  Bn x(BN_bin2bn(own.private_value.data(), static_cast<int>(own.private_value.size()), nullptr));
  Bn upper(BN_dup(p.get()));
  Bn shared(BN_new());
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!p || !peer || !x || !upper || !shared || !ctx) return std::nullopt;
  // A peer value of 0, 1 or p-1 would force a guessable shared secret.
  if (BN_sub_word(upper.get(), 1) != 1) return std::nullopt;
  // Accepts 2 up to p-2. With upper holding p-1, a peer value equal to p-1 or larger fails the
  // second comparison.
  if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), upper.get()) >= 0) return std::nullopt;
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp(shared.get(), peer.get(), x.get(), p.get(), ctx.get()) != 1) return std::nullopt;
  Bytes secret(kGroupBytes);
  // Keeps leading zeros, because HKDF works on bytes and not on the number: both sides must feed
  // it the same 128 bytes to get the same key.
  if (BN_bn2binpad(shared.get(), secret.data(), static_cast<int>(kGroupBytes)) < 0) return std::nullopt;
  auto key = hkdf_session_key(secret);
  // Has to follow the derivation, which reads these bytes. It runs whether or not a key came out.
  OPENSSL_cleanse(secret.data(), secret.size());
  return key;
}

std::optional<SessionKey> hkdf_session_key(const Bytes& shared_secret) {
  // A private copy, because the padding changes it, the parameter constructor wants a non-const
  // pointer and it is wiped afterwards.
  Bytes ikm(shared_secret);
  // An input of 126 bytes gets two zero bytes in front. The secret from dh_session_key already has
  // 128 and passes unchanged.
  if (ikm.size() < kGroupBytes) ikm.insert(ikm.begin(), kGroupBytes - ikm.size(), 0);
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::nullopt;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::nullopt;
  char digest[] = "SHA256";
  // The parameters store pointers, not copies, so digest and ikm must stay alive and unmoved until
  // EVP_KDF_derive returns. A length of 0 for the digest name tells OpenSSL to measure the string
  // itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_end(),
  };
  SessionKey key{};
  // The result is kept in a flag so that the key material is wiped on success and failure alike.
  const bool ok = EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) == 1;
  OPENSSL_cleanse(ikm.data(), ikm.size());
  if (!ok) return std::nullopt;
  return key;
}

std::optional<EncryptedSecret> encrypt_secret(const SessionKey& key, const std::string& plaintext) {
  EncryptedSecret out;
  out.iv.resize(16);
  if (RAND_bytes(out.iv.data(), 16) != 1) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), out.iv.data()) != 1)
    return std::nullopt;
  // Padding adds between 1 and 16 bytes, so one extra block is always enough. Twenty bytes of
  // plaintext become 32: Update writes 16 and Final the other 16. Sixteen bytes also become 32,
  // and an empty plaintext becomes one block of 16.
  out.ciphertext.resize(plaintext.size() + 16);
  int written = 0, tail = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.ciphertext.data(), &written,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1)
    return std::nullopt;
  if (EVP_EncryptFinal_ex(ctx.get(), out.ciphertext.data() + written, &tail) != 1) return std::nullopt;
  out.ciphertext.resize(static_cast<size_t>(written + tail));
  return out;
}

std::optional<SecretBytes> decrypt_secret(const SessionKey& key, const Bytes& iv, const Bytes& ciphertext) {
  // The cipher reads exactly 16 bytes from the IV pointer whatever the vector's size, so the
  // length must be checked first. Padding makes even an empty secret one block long, hence an
  // empty ciphertext is never valid.
  if (iv.size() != 16 || ciphertext.empty() || ciphertext.size() % 16 != 0) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1)
    return std::nullopt;
  // EVP_DecryptUpdate may need room for one block beyond its input.
  SecretBytes out(std::string(ciphertext.size() + 16, '\0'));
  int written = 0, tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.bytes.data());
  if (EVP_DecryptUpdate(ctx.get(), dst, &written, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1)
    return std::nullopt;
  // Update holds back the last block until its padding can be checked here. For 32 bytes of
  // ciphertext holding 20 of plaintext, Update writes 16 and Final 4; the remaining 28 of the
  // 48-byte buffer are then wiped and cut off. A wrong key usually shows up here as bad padding.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + written, &tail) != 1) return std::nullopt;
  // Shrinking in place keeps the wiped buffer the one that held the plaintext.
  OPENSSL_cleanse(out.bytes.data() + written + tail, out.bytes.size() - static_cast<size_t>(written + tail));
  out.bytes.resize(static_cast<size_t>(written + tail));
  return out;
}

}  // namespace quenzar::keychain
