// Handle tokens, request paths, the shortcut list as a GVariant, and the decoders of the portal's
// responses, bound shortcuts and activations.
#include "apps/desktop/shortcuts/portal_wire.hpp"

#include <fmt/format.h>

#include <atomic>

#include <unistd.h>

namespace quenzar::shortcuts {

namespace {
// Builds what is sent to the portal and takes apart what it answers. The decoders check a
// variant's type before they unpack it, because g_variant_get needs a format that fits the value.
// Strings are borrowed from the variant and copied into std::string before its reference goes. A
// results dictionary unpacked by decode_response is what session_handle_of and
// read_bound_shortcuts later read. The counter is the one piece of shared state.
std::atomic<std::uint32_t> token_counter{0};
}

// fetch_add returns the value before the increment, so process 7 gets quenzar_7_0 first, then
// quenzar_7_1, and two threads cannot draw the same number until the counter wraps.
std::string make_handle_token() {
  return fmt::format("quenzar_{}_{}", static_cast<unsigned>(::getpid()), token_counter.fetch_add(1));
}

std::string request_object_path(std::string_view unique_name, std::string_view token) {
  while (unique_name.starts_with(':')) unique_name.remove_prefix(1);
  std::string sender(unique_name);
  // With ":1.42" and "quenzar_7_0" the colon is gone already and the dot becomes an underscore:
  // /org/freedesktop/portal/desktop/request/1_42/quenzar_7_0.
  for (auto& c : sender)
    if (c == '.') c = '_';
  return fmt::format("{}/request/{}/{}", kPortalObjectPath, sender, token);
}

GVariant* shortcut_list(const std::vector<PortalShortcut>& shortcuts) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const auto& s : shortcuts) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "description", g_variant_new_string(s.description.c_str()));
    // An accelerator that does not parse only loses its trigger hint; the shortcut is still
    // listed.
    if (auto trigger = parse_accelerator(s.accelerator))
      g_variant_builder_add(&options, "{sv}", "preferred_trigger", g_variant_new_string(trigger->c_str()));
    // Adding `options` ends that inner builder, so it needs no clear of its own.
    g_variant_builder_add(&list, "(sa{sv})", s.id.c_str(), &options);
  }
  return g_variant_builder_end(&list);
}

Result<PortalResponse> decode_response(GVariant* body) {
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(ua{sv})")))
    return Error(fmt::format("the portal's Response has the type {} instead of (ua{{sv}})",
                             body ? g_variant_get_type_string(body) : "()"));
  PortalResponse r;
  GVariant* results = nullptr;
  // The @ hands out a new reference, which `r.results` adopts, so the results outlive `body`.
  g_variant_get(body, "(u@a{sv})", &r.code, &results);
  r.results.reset(results);
  return r;
}

Result<std::string> session_handle_of(GVariant* results) {
  const gchar* handle = nullptr;
  if (!results || !g_variant_lookup(results, "session_handle", "&s", &handle))
    return Error("CreateSession: no session_handle");
  if (!g_variant_is_object_path(handle)) return Error(fmt::format("'{}' is not a valid D-Bus object path", handle));
  return std::string(handle);
}

std::vector<BoundShortcut> read_bound_shortcuts(GVariant* results) {
  std::vector<BoundShortcut> out;
  // No type is asked for here, so a "shortcuts" of another type still comes back and must be
  // released below.
  GVariant* list = results ? g_variant_lookup_value(results, "shortcuts", nullptr) : nullptr;
  if (!list) return out;
  if (g_variant_is_of_type(list, G_VARIANT_TYPE_ARRAY)) {
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    GVariant* element = nullptr;
    while ((element = g_variant_iter_next_value(&iter))) {
      GVariant* item = element;
      // An element may come wrapped in a variant; the inner value holds its own reference, so the
      // wrapper can go at once.
      if (g_variant_is_of_type(item, G_VARIANT_TYPE_VARIANT)) {
        item = g_variant_get_variant(element);
        g_variant_unref(element);
      }
      bool pair = g_variant_is_of_type(item, G_VARIANT_TYPE("(sa{sv})"));
      if (pair) {
        const gchar* id = nullptr;
        GVariant* dict = nullptr;
        g_variant_get(item, "(&s@a{sv})", &id, &dict);
        // The lookup leaves this untouched when the key is missing or not a string, so such a
        // shortcut is listed with an empty trigger.
        const gchar* trigger = "";
        g_variant_lookup(dict, "trigger_description", "&s", &trigger);
        // Both strings are copied here, while `dict` and `item` still own them.
        out.emplace_back(id, trigger);
        g_variant_unref(dict);
      }
      g_variant_unref(item);
      // One bad element voids the pairs read so far; the break still passes the release of `list`.
      if (!pair) {
        out.clear();
        break;
      }
    }
  }
  g_variant_unref(list);
  return out;
}

std::string describe_bound(const std::vector<BoundShortcut>& bound) {
  std::string out = "[";
  for (std::size_t i = 0; i < bound.size(); ++i)
    out += fmt::format("{}{{id: \"{}\", trigger: \"{}\"}}", i ? ", " : "", bound[i].first, bound[i].second);
  return out + "]";
}

std::optional<Activation> decode_activation(GVariant* body) {
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(osta{sv})"))) return std::nullopt;
  const gchar* handle = nullptr;
  const gchar* id = nullptr;
  g_variant_get(body, "(&o&sta{sv})", &handle, &id, nullptr, nullptr);
  return Activation{handle, id};
}

}  // namespace quenzar::shortcuts
