// Decodes one element of the page's shortcut list, an object or a three-element array.
#include "apps/desktop/shortcuts/shortcut_arg.hpp"

#include <fmt/format.h>

namespace quenzar::core {

// Fills the record's three strings from either JSON shape and returns the first problem met, never
// a half-filled record.
Decoded<shortcuts::PortalShortcut> ArgDecoder<shortcuts::PortalShortcut>::decode(const nlohmann::json& v) {
  shortcuts::PortalShortcut out;
  // Both tables share one order, which is also the order of the array form: element 1 lands in
  // `accelerator`.
  std::string* fields[] = {&out.id, &out.accelerator, &out.description};
  const char* names[] = {"id", "accelerator", "description"};
  if (v.is_array()) {
    if (v.size() != 3)
      return Problem(fmt::format("invalid length {}, expected struct PortalShortcut with 3 elements", v.size()));
    for (std::size_t i = 0; i < 3; ++i) {
      if (!v[i].is_string()) return Problem(fmt::format("invalid type for element {}: expected a string", i));
      *fields[i] = v[i].get<std::string>();
    }
    return out;
  }
  if (!v.is_object()) return Problem("invalid type: expected struct PortalShortcut");
  // Fields are checked in table order, so an empty object reports the missing `id` and nothing
  // about the other two.
  for (std::size_t i = 0; i < 3; ++i) {
    auto it = v.find(names[i]);
    if (it == v.end()) return Problem(fmt::format("missing field `{}`", names[i]));
    if (!it->is_string()) return Problem(fmt::format("invalid type for field `{}`: expected a string", names[i]));
    *fields[i] = it->get<std::string>();
  }
  return out;
}

}  // namespace quenzar::core
