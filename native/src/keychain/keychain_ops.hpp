#pragma once
// The three blocking secret-store operations. Each opens its own bus connection and encrypted session and
// drops them before it returns; nothing is kept between calls.

#include "secret_crypto.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quenzar::keychain {

// Whether a stored secret can be handed out as text: valid UTF-8, U+0000 included.
bool is_utf8_text(std::string_view bytes);

// A rejection text; never carries the secret.
struct KeychainFailure {
  std::string message;
};

std::variant<std::optional<SecretBytes>, KeychainFailure> keychain_read_blocking(const std::string& service,
                                                                                 const std::string& account);

std::variant<std::monostate, KeychainFailure> keychain_store_blocking(const std::string& service,
                                                                      const std::string& account,
                                                                      const std::string& secret);

// True when an item was deleted, false when none matched.
std::variant<bool, KeychainFailure> keychain_delete_blocking(const std::string& service, const std::string& account);

}  // namespace quenzar::keychain
