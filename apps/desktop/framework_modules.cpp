#include "framework_modules.hpp"

#include "second_instance.hpp"

#include "quenzar/fw/state.hpp"

#include <memory>

namespace quenzar::shell {

DeepLinkModule deep_link_module(const nlohmann::json& settings) {
  DeepLinkModule m;
  if (!settings.is_object()) return m;
  auto desktop = settings.find("desktop");
  if (desktop == settings.end() || !desktop->is_object()) return m;
  auto schemes = desktop->find("schemes");
  if (schemes == desktop->end() || !schemes->is_array()) return m;
  for (const auto& s : *schemes)
    if (s.is_string()) m.schemes.push_back(s.get<std::string>());
  return m;
}

void register_framework_modules(fw::App& app, const nlohmann::json& deep_link_settings) {
  // 1. single instance: a later launch is handed to this process.
  app.on_second_instance(on_second_instance);
  // 2. opening URLs and files, 3. dialogs, 4. file access: page commands only (permission tables).
  // 5. deep links
  app.state().manage(std::make_shared<DeepLinkModule>(deep_link_module(deep_link_settings)));
  // 6. process exit and restart, 7. OS information, 8. key-value store: page commands only.
}

}  // namespace quenzar::shell
