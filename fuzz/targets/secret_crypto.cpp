// The Secret Service session's cryptography over what the service sends: its Diffie-Hellman
// public value and the IV and ciphertext of every secret. Checked: a peer value is taken exactly
// when it lies strictly between 1 and p-1 (in at most 128 bytes), and then both sides derive the
// same key; the key derivation pads a short shared secret with zeros on the left; a ciphertext
// decrypts exactly when a decryption without padding ends in valid PKCS#7 padding, and to the
// bytes before it; and whatever is encrypted decrypts to itself.
#include "fuzz/aes_cbc_reference.hpp"
#include "fuzz/check.hpp"

#include "keychain/secret_crypto.hpp"

#include <openssl/bn.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using namespace quenzar::keychain;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A key pair whose private value is `seed` (zero-padded to 128 bytes); public = 2^x mod p.
DhKeyPair pair_from(std::string_view seed) {
  DhKeyPair pair;
  pair.private_value.assign(128, 0);
  for (std::size_t i = 0; i < seed.size() && i < 128; ++i) pair.private_value[i] = static_cast<std::uint8_t>(seed[i]);
  Bn p(BN_get_rfc2409_prime_1024(nullptr)), g(BN_new()), x(BN_bin2bn(pair.private_value.data(), 128, nullptr)),
      y(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  BN_set_word(g.get(), 2);
  BN_mod_exp(y.get(), g.get(), x.get(), p.get(), ctx);
  BN_CTX_free(ctx);
  pair.public_value.assign(128, 0);
  BN_bn2binpad(y.get(), pair.public_value.data(), 128);
  return pair;
}

bool in_range(const Bytes& peer) {
  if (peer.empty() || peer.size() > 128) return false;
  Bn v(BN_bin2bn(peer.data(), static_cast<int>(peer.size()), nullptr)), upper(BN_get_rfc2409_prime_1024(nullptr));
  BN_sub_word(upper.get(), 1);
  return BN_cmp(v.get(), BN_value_one()) > 0 && BN_cmp(v.get(), upper.get()) < 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // the service's public value, our private value, the service's private value (for the
  // agreement), then a key, an IV and a ciphertext
  const auto f = quenzar::fuzz::sized_fields(quenzar::fuzz::as_text(data, size), 6);

  const Bytes peer = bytes_of(f[0]);
  const DhKeyPair own = pair_from(f[1]);
  const auto key = dh_session_key(own, peer);
  FUZZ_CHECK(key.has_value() == in_range(peer), "a peer value of {} bytes taken: {}", peer.size(), key.has_value());
  if (!f[2].empty()) {
    const DhKeyPair theirs = pair_from(f[2]);
    if (in_range(theirs.public_value) && in_range(own.public_value))
      FUZZ_CHECK(dh_session_key(own, theirs.public_value) == dh_session_key(theirs, own.public_value),
                 "the two sides derive different keys");
  }
  if (f[0].size() < 128) {
    Bytes padded(128 - f[0].size(), 0);
    padded.insert(padded.end(), peer.begin(), peer.end());
    FUZZ_CHECK(hkdf_session_key(peer) == hkdf_session_key(padded), "a short secret is not padded on the left");
  }

  SessionKey k{};
  for (std::size_t i = 0; i < f[3].size() && i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(f[3][i]);
  const Bytes iv = bytes_of(f[4]), ct = bytes_of(f[5]);
  const auto plain = decrypt_secret(k, iv, ct);
  const auto want = quenzar::fuzz::cbc_reference_plaintext(k, iv, ct);
  FUZZ_CHECK(plain.has_value() == want.has_value(), "a ciphertext of {} bytes with an IV of {} decrypts: {}", ct.size(),
             iv.size(), plain.has_value());
  if (plain) FUZZ_CHECK(plain->bytes == *want, "the plaintext differs from the unpadded blocks");

  const std::string text(f[5]);
  const auto sealed = encrypt_secret(k, text);
  FUZZ_CHECK(sealed.has_value(), "cannot encrypt {} bytes", text.size());
  const auto opened = decrypt_secret(k, sealed->iv, sealed->ciphertext);
  FUZZ_CHECK(opened && opened->bytes == text, "{} bytes do not come back from encryption", text.size());
  return 0;
}
