#pragma once
// What the rest of the program reads from the built-in configuration.
#include "quenzar/config/app_context.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenzar::config {

// "major.minor.patch", the form the daemon hand-shake compares byte for byte.
std::string version_text(const SemVer& version);

// Schemes the deep-link module claims on desktop systems ("quenzar").
std::vector<std::string> deep_link_schemes(const AppContext& context);

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};
// Nothing when the configuration holds no well-formed updater settings.
std::optional<UpdaterSettings> updater_settings(const AppContext& context);

// The definition of the window with this label, or nullptr.
const fw::WindowDefinition* find_window(const AppContext& context, std::string_view label);

}  // namespace quenzar::config
