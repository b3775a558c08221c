// The texts of secret-store failures, and what an exchange's failure means for the whole operation.
#include "keychain/secret_failure.hpp"
#include "platform/base/overloaded.hpp"

namespace quenzar::keychain {

namespace {
using base::overloaded;
}  // namespace

// The visitor needs a lambda for every alternative, so adding a failure to the variant stops
// compilation here until it has a text. Only BusCallFailed brings its own wording; the others are
// fixed.
std::string failure_text(const SecretServiceFailure& failure) {
  return std::visit(
      overloaded{
          [](const BusUnreachable&) { return std::string("no secret service provider or dbus session found"); },
          [](const BusCallFailed& f) { return f.description; },
          [](const DecryptionFailed&) { return std::string("Crypto error: message decryption failed"); },
          [](const ObjectLocked&) { return std::string("SS Error: object locked"); },
          [](const NoDefaultCollection&) { return std::string("SS error: result not returned from SS API"); },
          [](const PromptDismissed&) { return std::string("SS error: prompt dismissed"); },
      },
      failure);
}

// The two storage errors put a prefix before the text of their cause. A locked object that went
// through classify reads "Couldn't access platform secure storage: SS Error: object locked".
std::string store_error_text(const SecretStoreError& error) {
  return std::visit(
      overloaded{
          [](const StorageFailure& e) { return "Platform secure storage failure: " + failure_text(e.cause); },
          [](const StorageAccessDenied& e) {
            return "Couldn't access platform secure storage: " + failure_text(e.cause);
          },
          [](const NotUtf8&) { return std::string("Data is not UTF-8 encoded"); },
          [](const AmbiguousEntry& e) {
            // Descriptions are joined as they come, without further quoting. Two of them, a and b,
            // give "Entry is matched by 2 credentials: [a, b]".
            std::string list = "[";
            for (size_t i = 0; i < e.descriptions.size(); ++i) {
              if (i > 0) list += ", ";
              list += e.descriptions[i];
            }
            list += "]";
            return "Entry is matched by " + std::to_string(e.descriptions.size()) + " credentials: " + list;
          },
          [](const EntryNotFound&) { return std::string("No matching entry found in secure storage"); },
      },
      error);
}

SecretStoreError classify(SecretServiceFailure failure) {
  // Must be worked out before the failure is moved into the result. An unreachable bus, a failed
  // call and a failed decryption match none of the three and become StorageFailure. Either way the
  // cause is kept for store_error_text.
  const bool denied = std::holds_alternative<ObjectLocked>(failure) ||
                      std::holds_alternative<NoDefaultCollection>(failure) ||
                      std::holds_alternative<PromptDismissed>(failure);
  if (denied) return StorageAccessDenied{std::move(failure)};
  return StorageFailure{std::move(failure)};
}

}  // namespace quenzar::keychain
