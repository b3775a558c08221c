#pragma once
// Minisign signatures over Ed25519 (OpenSSL 3): the public-key and signature files, and a check
// that takes the signed file in pieces, so a package is verified while it is written.
// Errors: every parse and check answers Result with a readable text. Threading: values and a
// SignatureCheck belong to one thread at a time; nothing is shared.
#include "platform/update/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quenzar::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm {
  Prehashed,  // "ED": the signature covers the BLAKE2b-512 hash of the file
  Legacy,     // "Ed": the signature covers the file itself
};

struct SignatureFile {
  SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: ", signed by global_signature
  std::array<std::uint8_t, 64> global_signature{};
};

// The legacy form needs the whole file in memory; larger files must use the prehashed form.
inline constexpr std::uint64_t kLegacyMaxBytes = 16ull * 1024 * 1024;

// A public-key file: an "untrusted comment: " line, then the Base64 of "Ed", key id and key.
Result<PublicKey> parse_public_key_file(std::string_view text);
// The Base64 text of a whole public-key file, as the configuration holds it.
Result<PublicKey> decode_public_key_setting(std::string_view base64);
// A signature file: untrusted comment, signature, "trusted comment: " line, global signature.
Result<SignatureFile> parse_signature_file(std::string_view text);

// One file's check. begin() refuses a signature made by another key and one whose trusted
// comment is not signed by the key, before any of the file is read.
class SignatureCheck {
 public:
  static Result<SignatureCheck> begin(const PublicKey& key, const SignatureFile& signature,
                                      std::uint64_t legacy_max_bytes = kLegacyMaxBytes);
  SignatureCheck(SignatureCheck&&) noexcept;
  SignatureCheck& operator=(SignatureCheck&&) noexcept;
  ~SignatureCheck();

  Result<Unit> update(std::span<const std::uint8_t> bytes);
  Result<Unit> update(std::string_view bytes) {
    return update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Whether the bytes given so far are the signed file. The check is spent afterwards.
  Result<Unit> finish();

 private:
  struct State;
  explicit SignatureCheck(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quenzar::update
