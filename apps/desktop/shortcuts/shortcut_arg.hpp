#pragma once
// Decoding of the page's shortcut list: each element an object with the strings `id`,
// `accelerator` and `description` (other members ignored), or an array of those three in that
// order. Errors name the record as "struct PortalShortcut".
#include "apps/desktop/core/command_args.hpp"
#include "apps/desktop/shortcuts/accelerator.hpp"

namespace quenzar::core {

template <>
struct ArgDecoder<shortcuts::PortalShortcut> {
  static Decoded<shortcuts::PortalShortcut> decode(const nlohmann::json& v);
};

}  // namespace quenzar::core
