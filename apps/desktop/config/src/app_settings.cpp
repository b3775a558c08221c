// The built-in configuration turned into the framework's settings: windows, icon, content-security
// policy, the embedded files as the asset source, and the command policy.
#include "apps/desktop/config/app_settings.hpp"

namespace quenzar::config {

fw::AssetSource asset_source(const WebAssetTable& table) {
  // The table only points at constant data, so the copies in the closures stay valid for ever.
  fw::AssetSource source;
  source.lookup = [table](std::string_view path) { return lookup_asset(table, path); };
  source.script_hashes = [table](std::string_view path) {
    std::vector<std::string> out;
    for (const PolicyHash& h : policy_hashes(table, path)) {
      if (h.kind == PolicyHashKind::Script) out.emplace_back(h.source);
    }
    return out;
  };
  return source;
}

fw::AppSettings to_app_settings(const AppContext& context) {
  fw::AppSettings settings;
  settings.identifier = context.config.identifier;
  settings.product_name = context.config.product_name;
  settings.version = context.config.version;
  const WindowIcon& icon = context.default_window_icon;
  if (!icon.rgba.empty())
    settings.default_window_icon = fw::ImageData{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
  settings.windows = context.config.windows;
  settings.csp = context.config.security.csp;
  settings.assets = asset_source(context.assets);
  settings.policy = std::make_shared<const CommandPolicy>(
      CommandPolicy{context.permission_catalogue, context.allowed_commands, context.denied_commands,
                    context.command_scopes, context.global_scopes, context.scope_state, window_targets()});
  return settings;
}

}  // namespace quenzar::config
