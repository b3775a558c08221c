// The framework modules' own settings: the deep-link scheme and the updater's endpoint and key.
#include "apps/desktop/config/build_app_context.hpp"
#include "apps/desktop/config/deployment.hpp"

namespace quenzar::config {

std::map<std::string, json> module_settings() {
  std::map<std::string, json> settings;
  settings.emplace("deep-link", json{{"desktop", json{{"schemes", json::array({"quenzar"})}}}});
  settings.emplace(
      "updater",
      json{{"endpoints", json::array({"https://" + std::string(deployment::kContentHost) + "/desktop/latest.json"})},
           {"pubkey", std::string(deployment::kUpdaterPublicKey)}});
  return settings;
}

}  // namespace quenzar::config
