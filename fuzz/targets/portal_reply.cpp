// The desktop portal's answers as the global-shortcuts code decodes them: a Response body, an
// Activated body and the results dictionary (session handle, bound shortcuts). The input's first
// byte chooses the form: the GVariant wire data of one of the three types, as D-Bus delivers it
// (untrusted, perhaps not in normal form), or GVariant text of any type. Checked: nothing is a
// fault or a leak; a body decodes exactly when it has the expected type, to the values it holds;
// a session handle is an object path; the bound list is all of the answer's pairs or nothing.
#include "fuzz/check.hpp"

#include "apps/desktop/shortcuts/portal_wire.hpp"

#include <glib.h>

namespace {

using namespace quenzar::shortcuts;

struct Unref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Owned = std::unique_ptr<GVariant, Unref>;

// The elements of the answer's "shortcuts" list, when it is a list.
std::size_t listed_pairs(GVariant* results, bool& all_pairs) {
  all_pairs = true;
  Owned list(g_variant_lookup_value(results, "shortcuts", nullptr));
  if (!list || !g_variant_is_of_type(list.get(), G_VARIANT_TYPE_ARRAY)) return 0;
  const gsize n = g_variant_n_children(list.get());
  for (gsize i = 0; i < n; ++i) {
    Owned item(g_variant_get_child_value(list.get(), i));
    if (g_variant_is_of_type(item.get(), G_VARIANT_TYPE_VARIANT)) item.reset(g_variant_get_variant(item.get()));
    all_pairs = all_pairs && g_variant_is_of_type(item.get(), G_VARIANT_TYPE("(sa{sv})"));
  }
  return n;
}

void check_results(GVariant* results) {
  if (!g_variant_is_of_type(results, G_VARIANT_TYPE_VARDICT)) return;
  if (auto handle = session_handle_of(results))
    FUZZ_CHECK(g_variant_is_object_path(handle->c_str()), "session handle {:?}", *handle);
  const auto bound = read_bound_shortcuts(results);
  bool all_pairs = true;
  const std::size_t listed = listed_pairs(results, all_pairs);
  if (all_pairs)
    FUZZ_CHECK(bound.size() == listed, "{} of {} pairs read: {}", bound.size(), listed, describe_bound(bound));
  else
    FUZZ_CHECK(bound.empty(), "a list with other elements read as {}", describe_bound(bound));
}

void check(GVariant* v) {
  auto response = decode_response(v);
  FUZZ_CHECK(response.ok() == g_variant_is_of_type(v, G_VARIANT_TYPE("(ua{sv})")), "type {} decoded: {}",
             g_variant_get_type_string(v), response.ok());
  if (response) {
    guint32 code = 0;
    g_variant_get_child(v, 0, "u", &code);
    FUZZ_CHECK(response->code == code, "code {} read as {}", code, response->code);
    check_results(response->results.get());
  }
  auto activation = decode_activation(v);
  FUZZ_CHECK(activation.has_value() == g_variant_is_of_type(v, G_VARIANT_TYPE("(osta{sv})")),
             "type {} decoded as an activation: {}", g_variant_get_type_string(v), activation.has_value());
  if (activation) {
    const gchar* id = nullptr;
    g_variant_get_child(v, 1, "&s", &id);
    FUZZ_CHECK(activation->id == id && g_variant_is_object_path(activation->session_handle.c_str()),
               "activation {:?} {:?}", activation->session_handle, activation->id);
  }
  check_results(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const GVariantType* const kWire[] = {G_VARIANT_TYPE("(ua{sv})"), G_VARIANT_TYPE("(osta{sv})"),
                                              G_VARIANT_TYPE_VARDICT};
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const unsigned form = data[0] % 4;
  Owned v;
  if (form < 3) {
    // As the bus hands it over: a copy of the bytes, not trusted to be in normal form.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    v.reset(g_variant_ref_sink(g_variant_new_from_bytes(kWire[form], bytes, FALSE)));
    g_bytes_unref(bytes);
  } else {
    GVariant* parsed = g_variant_parse(nullptr, body.c_str(), body.c_str() + body.size(), nullptr, nullptr);
    if (!parsed) return 0;
    v.reset(g_variant_ref_sink(parsed));
  }
  check(v.get());
  return 0;
}
