#include "quenzar/config/queries.hpp"

namespace quenzar::config {

std::string version_text(const SemVer& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

namespace {

const json* module_setting(const AppContext& context, const std::string& module) {
  const auto it = context.config.module_settings.find(module);
  return it == context.config.module_settings.end() ? nullptr : &it->second;
}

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

std::optional<UpdaterSettings> updater_settings(const AppContext& context) {
  const json* settings = module_setting(context, "updater");
  if (!settings || !settings->is_object()) return std::nullopt;
  const auto endpoints = settings->find("endpoints");
  const auto pubkey = settings->find("pubkey");
  if (endpoints == settings->end() || pubkey == settings->end() || !pubkey->is_string()) return std::nullopt;
  return UpdaterSettings{strings_of(*endpoints), pubkey->get<std::string>()};
}

const fw::WindowDefinition* find_window(const AppContext& context, std::string_view label) {
  for (const fw::WindowDefinition& w : context.config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

}  // namespace quenzar::config
