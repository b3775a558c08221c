// An entry's item attributes, search attributes, fallback attributes and label, in the store target
// set once for the process.
#include "keychain/keychain_entry.hpp"

#include <optional>
#include <shared_mutex>

namespace quenzar::keychain {

namespace {

// The store every entry is made in. It is set once and only read afterwards, but calls run on many threads.
struct StoreConfiguration {
  std::optional<std::string> target;  // none given: entries use "default"
};

std::shared_mutex& store_lock() {
  static std::shared_mutex lock;
  return lock;
}

const StoreConfiguration& store_configuration() {
  static const StoreConfiguration configuration{};
  return configuration;
}

}  // namespace

std::map<std::string, std::string> item_attributes(const KeychainEntry& entry) {
  return {
      {"service", entry.service}, {"username", entry.account}, {"target", entry.target}, {"application", kClientName}};
}

std::map<std::string, std::string> search_attributes(const KeychainEntry& entry) {
  return {{"target", entry.target}, {"service", entry.service}, {"username", entry.account}};
}

std::map<std::string, std::string> fallback_attributes(const KeychainEntry& entry) {
  return {{"service", entry.service}, {"username", entry.account}};
}

std::string item_label(const KeychainEntry& entry) {
  return entry.account + "@" + entry.service + ":" + entry.target + " (" + kClientName + " " + kClientVersion + ")";
}

std::variant<KeychainEntry, std::string> open_keychain_entry(const std::string& service, const std::string& account) {
  std::shared_lock guard(store_lock());
  const StoreConfiguration& configuration = store_configuration();
  return KeychainEntry{service, account, configuration.target.value_or("default")};
}

}  // namespace quenzar::keychain
