// Reads the deep-link schemes and the updater's settings out of the module settings.
#include "apps/desktop/config/queries.hpp"

namespace quenzar::config {

namespace {

// Finds a module's settings by name and reads from them: deep_link_schemes walks down to a list of
// strings and gives an empty list when a level is missing or has the wrong type, while
// updater_settings returns the module's whole value.
const json* module_setting(const AppContext& context, const std::string& module) {
  const auto it = context.config.module_settings.find(module);
  return it == context.config.module_settings.end() ? nullptr : &it->second;
}

// Entries that aren't strings are skipped, so ["a", 1] gives just "a".
std::vector<std::string> strings_of(const json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const json& item : array) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::vector<std::string> deep_link_schemes(const AppContext& context) {
  const json* settings = module_setting(context, "deep-link");
  if (!settings || !settings->is_object()) return {};
  const auto desktop = settings->find("desktop");
  if (desktop == settings->end() || !desktop->is_object()) return {};
  const auto schemes = desktop->find("schemes");
  return schemes == desktop->end() ? std::vector<std::string>{} : strings_of(*schemes);
}

json updater_settings(const AppContext& context) {
  const json* settings = module_setting(context, "updater");
  // Null stands for a missing module; otherwise the caller gets a copy.
  return settings ? *settings : json(nullptr);
}

}  // namespace quenzar::config
