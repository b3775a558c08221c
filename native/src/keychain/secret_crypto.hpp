#pragma once
// The "dh-ietf1024-sha256-aes128-cbc-pkcs7" session algorithm of the Secret Service: Diffie-Hellman over the
// 1024-bit MODP group of RFC 2409 (generator 2), HKDF-SHA256 (no salt, empty info) down to an AES-128 key,
// and AES-128-CBC with PKCS#7 padding for every secret that crosses the bus.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenzar::keychain {

using Bytes = std::vector<std::uint8_t>;
using SessionKey = std::array<std::uint8_t, 16>;

// Wipes its bytes when it goes, so plaintext secrets do not linger in freed memory.
struct SecretBytes {
  std::string bytes;
  SecretBytes() = default;
  explicit SecretBytes(std::string b) : bytes(std::move(b)) {}
  SecretBytes(SecretBytes&&) = default;
  SecretBytes& operator=(SecretBytes&&) = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();
};

struct DhKeyPair {
  Bytes private_value;  // 128 random bytes
  Bytes public_value;   // big-endian, 128 bytes
  DhKeyPair() = default;
  DhKeyPair(DhKeyPair&&) = default;
  DhKeyPair& operator=(DhKeyPair&&) = default;
  ~DhKeyPair();
};

struct EncryptedSecret {
  Bytes iv;          // 16 random bytes, fresh for every secret
  Bytes ciphertext;  // AES-128-CBC, PKCS#7
};

// Empty when the system's random source or the group arithmetic fails.
std::optional<DhKeyPair> dh_generate();

// Empty when the peer's value is out of range (0, 1, p-1 or not below p) or the derivation fails.
std::optional<SessionKey> dh_session_key(const DhKeyPair& own, const Bytes& peer_public);

// HKDF-SHA256 with an empty salt and empty info, 16 bytes out; the shared secret is left-padded to 128 bytes first.
std::optional<SessionKey> hkdf_session_key(const Bytes& shared_secret);

std::optional<EncryptedSecret> encrypt_secret(const SessionKey& key, const std::string& plaintext);

// Empty for an empty value, a length that is not a multiple of 16, an IV that is not 16 bytes or bad padding.
std::optional<SecretBytes> decrypt_secret(const SessionKey& key, const Bytes& iv, const Bytes& ciphertext);

}  // namespace quenzar::keychain
