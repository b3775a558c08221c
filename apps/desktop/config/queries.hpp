#pragma once
// What the rest of the program reads from the built-in configuration.
#include "apps/desktop/config/app_context.hpp"

#include <string>
#include <vector>

namespace quenzar::config {

// Schemes the deep-link module claims on desktop systems ("quenzar").
std::vector<std::string> deep_link_schemes(const AppContext& context);

// The self-update module's settings ({"endpoints", "pubkey"}); null when there are none.
json updater_settings(const AppContext& context);

}  // namespace quenzar::config
