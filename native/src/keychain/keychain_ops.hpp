#pragma once
// The three blocking secret-store operations. Each opens its own bus connection and encrypted session and
// drops them before it returns; nothing is kept between calls.

#include "keychain/secret_bus.hpp"
#include "keychain/secret_crypto.hpp"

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

// Each talks to the bus of `bus` (see BusTarget).
std::variant<std::optional<SecretBytes>, KeychainFailure> keychain_read_blocking(const BusTarget& bus,
                                                                                 const std::string& service,
                                                                                 const std::string& account);

std::variant<std::monostate, KeychainFailure> keychain_store_blocking(const BusTarget& bus, const std::string& service,
                                                                      const std::string& account,
                                                                      const std::string& secret);

// True when an item was deleted, false when none matched.
std::variant<bool, KeychainFailure> keychain_delete_blocking(const BusTarget& bus, const std::string& service,
                                                             const std::string& account);

// The rejection of a call that waited for a free conversation until its connect limit had passed;
// `prefix` is the operation's ("keychain read failed: " ...).
KeychainFailure keychain_waited_too_long(const char* prefix);

}  // namespace quenzar::keychain
