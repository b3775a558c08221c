// The built-in configuration record: identity, windows, security policy, packaging and module
// settings. A malformed built-in value is a defect of the program and throws.
#include "apps/desktop/config/build_app_context.hpp"

#include <stdexcept>

namespace quenzar::config {
namespace {

// Assembles the whole configuration record from constants and from the pieces that other functions
// return. Each part is first built in a local, and the return statement then moves most of them
// into the result. The permission catalogue has to exist before the grants are resolved against
// it, and the resolved command scopes have to exist before the state cache that mirrors their
// keys. Optional results of the parsers pass through one helper, which turns an empty one into a
// std::logic_error.
template <class T>
T must(std::optional<T> value, const char* what) {
  if (!value) throw std::logic_error(std::string("built-in configuration: malformed ") + what);
  return std::move(*value);
}

OtherInstallerSettings other_installer_settings() {
  OtherInstallerSettings o;
  o.bundle_revision = "1";
  o.desktop_minimum_system_version = "10.13";
  o.mobile_minimum_system_version = "15.0";
  o.disk_image_window = Size{660, 400};
  o.disk_image_app_position = Point{180, 170};
  o.disk_image_applications_link_position = Point{480, 170};
  return o;
}

// Gives every command scope key a registry of its own and the global scopes one between them. With
// scoped grants keyed 1 and 2, the cache holds entries 1 and 2, so the keys here must come from
// the same resolved policy.
ScopeStateCache scope_state_cache(const CommandScopes& scopes) {
  ScopeStateCache cache;
  for (const auto& [key, scope] : scopes) cache.command_scopes.emplace(key, std::make_shared<fw::StateRegistry>());
  cache.global_scopes = std::make_shared<fw::StateRegistry>();
  return cache;
}

}  // namespace

AppContext build_app_context(WebAssetTable assets) {
  BuiltInConfig config;
  config.product_name = "Quenzar";
  // The package version further down is a separate literal, so a version change has to touch both.
  config.version = "1.2.0";
  config.identifier = "com.quenzar.desktop";

  config.windows = window_definitions();

  config.security.csp = content_security_policy();

  config.build.dev_url = must(parse_url("http://localhost:1420/"), "development server URL");
  config.build.frontend_dist = "../dist";
  config.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                            "icons/icon.ico"};

  config.packaging.other = other_installer_settings();

  config.module_settings = module_settings();

  PackageDetails package;
  package.name = "Quenzar";
  package.version = must(parse_semver("1.2.0"), "package version");
  package.authors = "Quenzar";
  package.description = "Quenzar HUD Overlay";
  package.package_name = "quenzar-hud";

  PermissionCatalogue catalogue = permission_catalogue();
  ResolvedPolicy policy = resolve_capabilities(catalogue, window_capabilities());

  // Must run before the return statement, which moves the command scopes out of the policy.
  ScopeStateCache scope_state = scope_state_cache(policy.command_scopes);

  // The locals are moved from here on and must not be read again. The icon is only a span over
  // constant data, so the record does not own its pixels.
  return AppContext{
      .config = std::move(config),
      .package = std::move(package),
      .default_window_icon = WindowIcon{kIconSide, kIconSide, default_window_icon_rgba()},
      .permission_catalogue = std::move(catalogue),
      .allowed_commands = std::move(policy.allowed),
      .denied_commands = std::move(policy.denied),
      .command_scopes = std::move(policy.command_scopes),
      .global_scopes = std::move(policy.global_scopes),
      .scope_state = std::move(scope_state),
      .assets = assets,
  };
}

}  // namespace quenzar::config
