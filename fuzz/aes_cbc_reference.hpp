#pragma once
// A reference reading of AES-128-CBC with PKCS#7 padding, for targets that compare a decryption
// with one done in the plainest way: the blocks decrypted with padding removal off, then the
// padding checked and cut by hand. No state; nothing for a bad shape or bad padding.
#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quenzar::fuzz {

// The plaintext `ct` holds under the 16-byte `key` and `iv`; nothing unless `iv` is one block,
// `ct` whole blocks, and the last of them ends in valid padding.
inline std::optional<std::string> cbc_reference_plaintext(std::span<const std::uint8_t, 16> key,
                                                          std::span<const std::uint8_t> iv,
                                                          std::span<const std::uint8_t> ct) {
  if (iv.size() != 16 || ct.empty() || ct.size() % 16 != 0) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(ct.size(), '\0');
  int n = 0;
  const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, ct.data(),
                                    static_cast<int>(ct.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok || static_cast<std::size_t>(n) != ct.size()) return std::nullopt;
  const std::size_t pad = static_cast<unsigned char>(out.back());
  if (pad == 0 || pad > 16) return std::nullopt;
  for (std::size_t i = out.size() - pad; i < out.size(); ++i)
    if (static_cast<unsigned char>(out[i]) != pad) return std::nullopt;
  return out.substr(0, out.size() - pad);
}

}  // namespace quenzar::fuzz
