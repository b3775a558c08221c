#pragma once
// The secret-store entry of one (service, account) pair: how its items are labelled, tagged and found.

#include <map>
#include <string>
#include <variant>

namespace quenzar::keychain {

inline constexpr const char* kClientName = "quenzar-keychain";
inline constexpr const char* kClientVersion = "1.2.0";

struct KeychainEntry {
  std::string service;
  std::string account;
  std::string target;
};

// Every item the addon creates carries these four attributes.
std::map<std::string, std::string> item_attributes(const KeychainEntry& entry);

// What the first search looks for ("application" is never searched).
std::map<std::string, std::string> search_attributes(const KeychainEntry& entry);

// What the fallback search in the default collection looks for: items written without a "target".
std::map<std::string, std::string> fallback_attributes(const KeychainEntry& entry);

// "<account>@<service>:<target> (<client> <version>)"
std::string item_label(const KeychainEntry& entry);

// Reads the process-wide store configuration, which names no target and so yields "default".
std::variant<KeychainEntry, std::string> open_keychain_entry(const std::string& service, const std::string& account);

}  // namespace quenzar::keychain
