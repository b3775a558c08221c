#pragma once
// An encrypted Secret Service session on a private bus connection: what one secret-store operation holds.

#include "keychain/secret_bus.hpp"
#include "keychain/secret_crypto.hpp"

#include <string>
#include <variant>

namespace quenzar::keychain {

inline constexpr const char* kSessionAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

struct SecretServiceSession {
  SecretBus bus;
  std::string path;  // the session object
  SessionKey key{};
  SecretServiceSession() = default;
  SecretServiceSession(SecretServiceSession&&) = default;
  SecretServiceSession& operator=(SecretServiceSession&&) = default;
  ~SecretServiceSession();
};

// Connects to the target's bus and negotiates the session. Only the Diffie-Hellman algorithm is ever offered.
std::variant<SecretServiceSession, SecretServiceFailure> open_secret_session(const BusTarget& target);

// A Secret structure (oayays) for `plaintext`, encrypted under a fresh IV; floating.
std::variant<GVariant*, SecretServiceFailure> encode_secret(const SecretServiceSession& session,
                                                            const std::string& plaintext);

// The plaintext bytes of a Secret structure (oayays); the content type is not looked at.
std::variant<SecretBytes, SecretServiceFailure> decode_secret(const SecretServiceSession& session, GVariant* secret);

}  // namespace quenzar::keychain
