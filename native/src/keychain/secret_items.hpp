#pragma once
// Finding the one item that holds an entry's secret, with the unlock and fallback rules of the store.

#include "keychain/keychain_entry.hpp"
#include "keychain/secret_session.hpp"

#include <string>
#include <variant>

namespace quenzar::keychain {

// The matching item's object path, unlocked when it was found locked by the service-wide search.
// EntryNotFound and AmbiguousEntry are among the errors.
std::variant<std::string, SecretStoreError> find_entry_item(SecretServiceSession& session, const KeychainEntry& entry);

// Asks the service to unlock one item or collection, running its prompt when it cannot do so at once.
std::variant<std::monostate, SecretServiceFailure> unlock_object(SecretBus& bus, const std::string& path);

// The collection aliased "default"; NoDefaultCollection when there is none.
std::variant<std::string, SecretServiceFailure> default_collection(SecretBus& bus);

// An a{ss} dictionary, floating.
GVariant* attribute_dict(const std::map<std::string, std::string>& attributes);

}  // namespace quenzar::keychain
