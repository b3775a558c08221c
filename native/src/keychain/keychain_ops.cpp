// Reading, storing and deleting one entry's secret, each in a session of its own: the collection a
// new item goes to, and a stored secret that is not UTF-8 text reported as such.
#include "keychain/keychain_ops.hpp"

#include "keychain/secret_items.hpp"
#include "keychain/secret_prompt.hpp"

#include <string_view>

namespace quenzar::keychain {

// Carries out blocking read, store and delete conversations with the Secret Service over D-Bus.
// Each public operation goes through with_session, which resolves the entry, opens a session and
// passes both to a helper that first looks for the entry's item. Helpers report typed errors; the
// public functions turn them into prefixed messages, except that a missing entry becomes an
// ordinary answer for read and delete, and the cue to create an item for store. Calls that return
// a prompt path instead of finishing are completed through run_prompt.
bool is_utf8_text(std::string_view bytes) {
  // GLib's validators refuse U+0000, which is valid UTF-8 and may be part of a secret: the runs between
  // NULs are checked instead (a NUL can never sit inside a valid multi-byte sequence).
  for (std::size_t start = 0; start <= bytes.size();) {
    // For "a\0b" the runs are [0,1) and [2,3), then start becomes 4 and the loop ends. The `<=` in
    // the loop condition admits an empty last run, as after a trailing NUL, and an empty input
    // passes as one empty run.
    std::size_t nul = bytes.find('\0', start);
    if (nul == std::string_view::npos) nul = bytes.size();
    if (!g_utf8_validate_len(bytes.data() + start, nul - start, nullptr)) return false;
    start = nul + 1;
  }
  return true;
}

namespace {

// Finds the item, asks for its secret under this session's path and decodes the reply with the
// same session. A missing item comes back as an EntryNotFound error, which keychain_read_blocking
// turns into an empty result.
std::variant<SecretBytes, SecretStoreError> read_secret(SecretServiceSession& session, const KeychainEntry& entry) {
  auto found = find_entry_item(session, entry);
  if (auto* error = std::get_if<SecretStoreError>(&found)) return std::move(*error);
  const std::string& item = std::get<std::string>(found);
  auto reply = call_secrets(session.bus, item.c_str(), kItemIface, "GetSecret",
                            g_variant_new("(o)", session.path.c_str()), "((oayays))");
  if (auto* failure = std::get_if<SecretServiceFailure>(&reply)) return classify(std::move(*failure));
  GVariant* secret = nullptr;
  // The `@` format yields a new reference to the inner struct, which is handed to `s` straight
  // away so that every return below releases it.
  g_variant_get(std::get<VariantPtr>(reply).get(), "(@(oayays))", &secret);
  VariantPtr s(secret);
  auto plain = decode_secret(session, s.get());
  if (auto* failure = std::get_if<SecretServiceFailure>(&plain)) return classify(std::move(*failure));
  // Checked on the decoded bytes, because settled_value passes them to napi_create_string_utf8 as
  // UTF-8 text.
  if (!is_utf8_text(std::get<SecretBytes>(plain).bytes)) return NotUtf8{};
  return std::move(std::get<SecretBytes>(plain));
}

// Sends only a new secret to an existing item; its label and attributes are not written again.
std::variant<std::monostate, SecretServiceFailure> replace_secret(SecretServiceSession& session,
                                                                  const std::string& item, const std::string& secret) {
  auto encoded = encode_secret(session, secret);
  if (auto* failure = std::get_if<SecretServiceFailure>(&encoded)) return std::move(*failure);
  auto reply = call_secrets(session.bus, item.c_str(), kItemIface, "SetSecret",
                            g_variant_new("(@(oayays))", std::get<GVariant*>(encoded)), "()");
  if (auto* failure = std::get_if<SecretServiceFailure>(&reply)) return std::move(*failure);
  return std::monostate{};
}

// The collection a new item goes into; a locked one is unlocked first, and any trouble with that falls back
// to the alias alone.
std::variant<std::string, SecretServiceFailure> collection_for_new_item(SecretBus& bus) {
  auto collection = default_collection(bus);
  if (auto* path = std::get_if<std::string>(&collection)) {
    auto locked = read_property(bus, path->c_str(), kCollectionIface, "Locked", "b");
    if (auto* value = std::get_if<VariantPtr>(&locked)) {
      // Already unlocked: no unlock request, and so no prompt, is needed.
      if (!g_variant_get_boolean(value->get())) return *path;
      if (std::holds_alternative<std::monostate>(unlock_object(bus, *path))) return *path;
    }
  }
  // Reached when the lookup, the lock check or the unlocking failed. The collection returned here
  // may still be locked, which leaves the outcome to the create call; if this lookup fails too,
  // its failure is the one reported.
  return default_collection(bus);
}

std::variant<std::monostate, SecretServiceFailure> create_item(SecretServiceSession& session,
                                                               const std::string& collection,
                                                               const KeychainEntry& entry, const std::string& secret) {
  // Encoded before the builder is started, so this early return leaves no half-built dictionary to
  // clear.
  auto encoded = encode_secret(session, secret);
  if (auto* failure = std::get_if<SecretServiceFailure>(&encoded)) return std::move(*failure);
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                        g_variant_new_string(item_label(entry).c_str()));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                        attribute_dict(item_attributes(entry)));
  // The final TRUE is CreateItem's replace flag: an item with the same attributes is overwritten
  // rather than duplicated. g_variant_builder_end also finishes the builder, which must not be
  // added to afterwards.
  auto reply = call_secrets(
      session.bus, collection.c_str(), kCollectionIface, "CreateItem",
      g_variant_new("(@a{sv}@(oayays)b)", g_variant_builder_end(&properties), std::get<GVariant*>(encoded), TRUE),
      "(oo)");
  if (auto* failure = std::get_if<SecretServiceFailure>(&reply)) return std::move(*failure);
  // Both paths are borrowed from `reply` (the `&` in the format), so `reply` has to outlive the
  // prompt call below.
  const gchar* item = nullptr;
  const gchar* prompt = nullptr;
  g_variant_get(std::get<VariantPtr>(reply).get(), "(&o&o)", &item, &prompt);
  // The service returns "/" as the item path when it needs a prompt first; any other path means
  // the item exists already.
  if (std::string(item) != "/") return std::monostate{};
  auto prompted = run_prompt(session.bus, prompt);
  if (auto* failure = std::get_if<SecretServiceFailure>(&prompted)) return std::move(*failure);
  // A completed creation prompt yields the new item's object path, so a result of another type is
  // reported as a failed call even though the prompt itself succeeded.
  if (!g_variant_is_of_type(std::get<VariantPtr>(prompted).get(), G_VARIANT_TYPE_OBJECT_PATH))
    return BusCallFailed{"the creation prompt returned no item"};
  return std::monostate{};
}

// Updates the item in place when one is found, and creates one only on EntryNotFound. Any other
// search error ends the store, so trouble in finding an existing item does not lead to a second
// one.
std::variant<std::monostate, SecretStoreError> store_secret(SecretServiceSession& session, const KeychainEntry& entry,
                                                            const std::string& secret) {
  auto found = find_entry_item(session, entry);
  if (auto* item = std::get_if<std::string>(&found)) {
    auto replaced = replace_secret(session, *item, secret);
    if (auto* failure = std::get_if<SecretServiceFailure>(&replaced)) return classify(std::move(*failure));
    return std::monostate{};
  }
  auto& error = std::get<SecretStoreError>(found);
  if (!std::holds_alternative<EntryNotFound>(error)) return std::move(error);

  auto collection = collection_for_new_item(session.bus);
  if (auto* failure = std::get_if<SecretServiceFailure>(&collection)) return classify(std::move(*failure));
  auto created = create_item(session, std::get<std::string>(collection), entry, secret);
  // Creation failures go through storage_failure, as a session that cannot be opened does in
  // with_session; the earlier steps use classify. Swapping them can change the rejection text.
  if (auto* failure = std::get_if<SecretServiceFailure>(&created)) return storage_failure(std::move(*failure));
  return std::monostate{};
}

std::variant<std::monostate, SecretStoreError> delete_item(SecretServiceSession& session, const KeychainEntry& entry) {
  auto found = find_entry_item(session, entry);
  if (auto* error = std::get_if<SecretStoreError>(&found)) return std::move(*error);
  const std::string& item = std::get<std::string>(found);
  auto locked = read_property(session.bus, item.c_str(), kItemIface, "Locked", "b");
  if (auto* failure = std::get_if<SecretServiceFailure>(&locked)) return classify(std::move(*failure));
  // A locked item is refused here, before Delete is sent; this function makes no attempt to unlock
  // it.
  if (g_variant_get_boolean(std::get<VariantPtr>(locked).get())) return classify(ObjectLocked{});
  auto reply = call_secrets(session.bus, item.c_str(), kItemIface, "Delete", nullptr, "(o)");
  if (auto* failure = std::get_if<SecretServiceFailure>(&reply)) return classify(std::move(*failure));
  const gchar* prompt = nullptr;
  g_variant_get(std::get<VariantPtr>(reply).get(), "(&o)", &prompt);
  // "/" in place of a prompt path means the deletion is already done.
  if (std::string(prompt) == "/") return std::monostate{};
  // Only a failure of the prompt matters here; unlike in creation, its result value is not
  // examined.
  auto prompted = run_prompt(session.bus, prompt);
  if (auto* failure = std::get_if<SecretServiceFailure>(&prompted)) return classify(std::move(*failure));
  return std::monostate{};
}

// Entry, then session, then the operation; every step's failure becomes the operation's rejection text.
template <class Operation>
auto with_session(const BusTarget& bus, const std::string& service, const std::string& account, const char* prefix,
                  Operation&& operation)
    -> std::variant<decltype(operation(std::declval<SecretServiceSession&>(), std::declval<const KeychainEntry&>())),
                    KeychainFailure> {
  auto entry = open_keychain_entry(service, account);
  // This message has its own opening and does not take the operation's prefix.
  if (auto* text = std::get_if<std::string>(&entry)) return KeychainFailure{"keychain entry init failed: " + *text};
  auto session = open_secret_session(bus);
  if (auto* failure = std::get_if<SecretServiceFailure>(&session))
    return KeychainFailure{prefix + store_error_text(storage_failure(std::move(*failure)))};
  // The operation's result is returned whole as the first alternative, with its SecretStoreError
  // still typed, so that callers can tell EntryNotFound from other errors. The session is a local:
  // nothing returned may refer to it.
  return operation(std::get<SecretServiceSession>(session), std::get<KeychainEntry>(entry));
}

}  // namespace

// Has three outcomes: a secret, an empty optional when the entry does not exist, and a failure
// with its message. settled_value shows the empty optional to JavaScript as null, which keeps it
// distinct from a stored empty string.
std::variant<std::optional<SecretBytes>, KeychainFailure> keychain_read_blocking(const BusTarget& bus,
                                                                                 const std::string& service,
                                                                                 const std::string& account) {
  constexpr const char* prefix = "keychain read failed: ";
  auto outcome = with_session(bus, service, account, prefix, read_secret);
  if (auto* failure = std::get_if<KeychainFailure>(&outcome)) return std::move(*failure);
  // Index 0 is read_secret's own variant, so a store error is still nested one level down at this
  // point.
  auto& read = std::get<0>(outcome);
  if (auto* error = std::get_if<SecretStoreError>(&read)) {
    if (std::holds_alternative<EntryNotFound>(*error)) return std::optional<SecretBytes>{};
    return KeychainFailure{prefix + store_error_text(*error)};
  }
  return std::optional<SecretBytes>(std::move(std::get<SecretBytes>(read)));
}

std::variant<std::monostate, KeychainFailure> keychain_store_blocking(const BusTarget& bus, const std::string& service,
                                                                      const std::string& account,
                                                                      const std::string& secret) {
  constexpr const char* prefix = "keychain store failed: ";
  // Capturing by reference is sound because with_session runs the lambda before it returns.
  auto outcome = with_session(
      bus, service, account, prefix,
      [&](SecretServiceSession& session, const KeychainEntry& entry) { return store_secret(session, entry, secret); });
  if (auto* failure = std::get_if<KeychainFailure>(&outcome)) return std::move(*failure);
  if (auto* error = std::get_if<SecretStoreError>(&std::get<0>(outcome)))
    return KeychainFailure{prefix + store_error_text(*error)};
  return std::monostate{};
}

// Answers true once the item is deleted and false when there was none, so deleting an absent entry
// is not a failure.
std::variant<bool, KeychainFailure> keychain_delete_blocking(const BusTarget& bus, const std::string& service,
                                                             const std::string& account) {
  constexpr const char* prefix = "keychain delete failed: ";
  auto outcome = with_session(bus, service, account, prefix, delete_item);
  if (auto* failure = std::get_if<KeychainFailure>(&outcome)) return std::move(*failure);
  if (auto* error = std::get_if<SecretStoreError>(&std::get<0>(outcome))) {
    if (std::holds_alternative<EntryNotFound>(*error)) return false;
    return KeychainFailure{prefix + store_error_text(*error)};
  }
  return true;
}

// Builds the rejection for a call whose start-by moment passed in the queue. It takes the same
// storage_failure and store_error_text route as a session that could not be opened, and does no
// bus work, as the expiry callback must not wait.
KeychainFailure keychain_waited_too_long(const char* prefix) {
  return KeychainFailure{
      prefix + store_error_text(storage_failure(BusCallFailed{"no connection could be started in time: every "
                                                              "secret-store conversation is waiting for an answer"}))};
}

}  // namespace quenzar::keychain
