#pragma once
// Failures of the secret-store client: one exchange with the Secret Service (SecretServiceFailure) and the
// outcome of a whole secret-store operation (SecretStoreError). Texts are part of the addon's interface.

#include <string>
#include <variant>
#include <vector>

namespace quenzar::keychain {

struct BusUnreachable {};
struct BusCallFailed {
  std::string description;
};
struct DecryptionFailed {};
struct ObjectLocked {};
struct NoDefaultCollection {};
struct PromptDismissed {};

using SecretServiceFailure =
    std::variant<BusUnreachable, BusCallFailed, DecryptionFailed, ObjectLocked, NoDefaultCollection, PromptDismissed>;

std::string failure_text(const SecretServiceFailure& failure);

struct StorageFailure {
  SecretServiceFailure cause;
};
struct StorageAccessDenied {
  SecretServiceFailure cause;
};
struct NotUtf8 {};
struct AmbiguousEntry {
  std::vector<std::string> descriptions;  // one per matching item
};
struct EntryNotFound {};

using SecretStoreError = std::variant<StorageFailure, StorageAccessDenied, NotUtf8, AmbiguousEntry, EntryNotFound>;

std::string store_error_text(const SecretStoreError& error);

// Locked objects, a missing default collection and a dismissed prompt are the user's (or the desktop's) refusal;
// everything else is a plain failure.
SecretStoreError classify(SecretServiceFailure failure);

// The session and the creation of an item report every failure as a plain failure.
inline SecretStoreError storage_failure(SecretServiceFailure failure) { return StorageFailure{std::move(failure)}; }

}  // namespace quenzar::keychain
