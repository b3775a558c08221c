// Searching the store for an entry's item: one match (unlocked first if locked), more than one
// refused as ambiguous, none: the fallback search in the default collection.
#include "keychain/secret_items.hpp"

#include "keychain/secret_prompt.hpp"

#include <vector>

namespace quenzar::keychain {

namespace {

// The "&o" format lends pointers into the array, so each path is copied into a string that can
// outlive it. An empty array gives an empty vector.
std::vector<std::string> paths_of(GVariant* array) {
  std::vector<std::string> paths;
  GVariantIter iter;
  const gchar* path = nullptr;
  g_variant_iter_init(&iter, array);
  while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
  return paths;
}

// Escapes only the double quote and the backslash, so a"b becomes "a\"b" and a newline passes
// through unchanged.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One item of an ambiguous match, told by what the user sees of it; never by its secret.
std::variant<std::string, SecretServiceFailure> describe_item(SecretBus& bus, const std::string& path) {
  auto attributes = read_property(bus, path.c_str(), kItemIface, "Attributes", "a{ss}");
  if (auto* failure = std::get_if<SecretServiceFailure>(&attributes)) return std::move(*failure);
  auto label = read_property(bus, path.c_str(), kItemIface, "Label", "s");
  if (auto* failure = std::get_if<SecretServiceFailure>(&label)) return std::move(*failure);

  // A map puts the attributes in key order, so the text does not depend on the order in which the
  // service lists them. If a key were repeated, emplace would keep the first value.
  std::map<std::string, std::string> sorted;
  GVariantIter iter;
  const gchar* key = nullptr;
  const gchar* value = nullptr;
  g_variant_iter_init(&iter, std::get<VariantPtr>(attributes).get());
  while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) sorted.emplace(key, value);

  std::string text = "{label: " + quoted(g_variant_get_string(std::get<VariantPtr>(label).get(), nullptr));
  // The target attribute is pulled out in front but also stays in the full list, for example
  // {label: "Mail", target: "work", attributes: {"service": "mail", "target": "work"}}. An item
  // without it shows an unquoted none, which differs from a target whose value is "none".
  const auto target = sorted.find("target");
  text += ", target: " + (target == sorted.end() ? std::string("none") : quoted(target->second));
  text += ", attributes: {";
  bool first = true;
  for (const auto& [k, v] : sorted) {
    if (!first) text += ", ";
    first = false;
    text += quoted(k) + ": " + quoted(v);
  }
  return text + "}}";
}

// Describes the paths in the order given. The first item that cannot be read ends the loop, and
// its classified failure is returned in place of the ambiguity.
std::variant<std::string, SecretStoreError> ambiguous(SecretBus& bus, const std::vector<std::string>& paths) {
  AmbiguousEntry entry;
  for (const auto& path : paths) {
    auto described = describe_item(bus, path);
    if (auto* failure = std::get_if<SecretServiceFailure>(&described)) return classify(std::move(*failure));
    entry.descriptions.push_back(std::move(std::get<std::string>(described)));
  }
  return entry;
}

}  // namespace

GVariant* attribute_dict(const std::map<std::string, std::string>& attributes) {
  GVariantBuilder builder;
  // Giving the full type up front lets an empty map still produce a valid empty dictionary. The
  // result is floating, so the g_variant_new call that takes it through "@a{ss}" becomes its
  // owner.
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [key, value] : attributes) g_variant_builder_add(&builder, "{ss}", key.c_str(), value.c_str());
  return g_variant_builder_end(&builder);
}

// The service answers either with the objects it unlocked at once or with the path of a prompt to
// run. A path of "/" stands for no prompt.
std::variant<std::monostate, SecretServiceFailure> unlock_object(SecretBus& bus, const std::string& path) {
  // The "^ao" format expects a null-terminated array of paths.
  const gchar* objects[] = {path.c_str(), nullptr};
  auto reply = call_secrets(bus, kServicePath, kServiceIface, "Unlock", g_variant_new("(^ao)", objects), "(aoo)");
  if (auto* failure = std::get_if<SecretServiceFailure>(&reply)) return std::move(*failure);
  GVariant* unlocked = nullptr;
  const gchar* prompt = nullptr;
  // "@ao" hands over a new reference, which list releases, while "&o" only borrows: prompt points
  // into reply, so reply must live until run_prompt has returned.
  g_variant_get(std::get<VariantPtr>(reply).get(), "(@ao&o)", &unlocked, &prompt);
  VariantPtr list(unlocked);
  // Only one object was asked for, so a non-empty list means that object.
  if (g_variant_n_children(list.get()) > 0) return std::monostate{};
  // Nothing unlocked and nothing to ask the user: the object stays locked.
  if (std::string(prompt) == "/") return ObjectLocked{};
  // A dismissed prompt arrives here as the PromptDismissed failure. The value of a completed one
  // is not examined.
  auto prompted = run_prompt(bus, prompt);
  if (auto* failure = std::get_if<SecretServiceFailure>(&prompted)) return std::move(*failure);
  return std::monostate{};
}

std::variant<std::string, SecretServiceFailure> default_collection(SecretBus& bus) {
  auto reply = call_secrets(bus, kServicePath, kServiceIface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
  if (auto* failure = std::get_if<SecretServiceFailure>(&reply)) return std::move(*failure);
  const gchar* path = nullptr;
  g_variant_get(std::get<VariantPtr>(reply).get(), "(&o)", &path);
  // The service reports an unset alias as the path "/", which must not be passed on as if it were
  // a collection.
  if (std::string(path) == "/") return NoDefaultCollection{};
  return std::string(path);
}

// Searches in two steps: first the whole service with the entry's search attributes, then, only if
// that finds nothing, the default collection with its fallback attributes. Any failed call ends
// the search with a classified error.
std::variant<std::string, SecretStoreError> find_entry_item(SecretServiceSession& session, const KeychainEntry& entry) {
  SecretBus& bus = session.bus;
  auto reply = call_secrets(bus, kServicePath, kServiceIface, "SearchItems",
                            g_variant_new("(@a{ss})", attribute_dict(search_attributes(entry))), "(aoao)");
  if (auto* failure = std::get_if<SecretServiceFailure>(&reply)) return classify(std::move(*failure));
  GVariant* unlocked_list = nullptr;
  GVariant* locked_list = nullptr;
  g_variant_get(std::get<VariantPtr>(reply).get(), "(@ao@ao)", &unlocked_list, &locked_list);
  // Both lists came out as new references, and these holders release them on every return path.
  VariantPtr u(unlocked_list), l(locked_list);
  const auto unlocked = paths_of(u.get());
  const auto locked = paths_of(l.get());

  // Locked and unlocked matches count together. One of each is already ambiguous, so no unlock is
  // requested until the match is known to be the only one.
  if (unlocked.size() + locked.size() == 1) {
    if (!locked.empty()) {
      auto done = unlock_object(bus, locked.front());
      if (auto* failure = std::get_if<SecretServiceFailure>(&done)) return classify(std::move(*failure));
      return locked.front();
    }
    return unlocked.front();
  }
  if (unlocked.size() + locked.size() > 1) {
    // Unlocked items are listed before locked ones, and none is unlocked just to be described.
    std::vector<std::string> all = unlocked;
    all.insert(all.end(), locked.begin(), locked.end());
    return ambiguous(bus, all);
  }

  // Reached only when both lists are empty. Without a default collection the caller gets
  // StorageAccessDenied, not EntryNotFound.
  auto collection = default_collection(bus);
  if (auto* failure = std::get_if<SecretServiceFailure>(&collection)) return classify(std::move(*failure));
  // A collection's search returns a single list with no split by lock state, so a match from here
  // is returned without an unlock request.
  auto found = call_secrets(bus, std::get<std::string>(collection).c_str(), kCollectionIface, "SearchItems",
                            g_variant_new("(@a{ss})", attribute_dict(fallback_attributes(entry))), "(ao)");
  if (auto* failure = std::get_if<SecretServiceFailure>(&found)) return classify(std::move(*failure));
  GVariant* list = nullptr;
  g_variant_get(std::get<VariantPtr>(found).get(), "(@ao)", &list);
  VariantPtr f(list);
  const auto paths = paths_of(f.get());
  if (paths.empty()) return EntryNotFound{};
  if (paths.size() > 1) return ambiguous(bus, paths);
  return paths.front();
}

}  // namespace quenzar::keychain
