#pragma once
// The program's built-in configuration: one record, built once at start-up from constants and
// handed whole to the desktop framework. Nothing in it changes after it is built.
#include "apps/desktop/config/permissions.hpp"
#include "apps/desktop/config/url.hpp"
#include "apps/desktop/config/version.hpp"
#include "apps/desktop/config/web_asset_table.hpp"
#include "platform/webview/app.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quenzar::config {

struct SecuritySettings {
  std::optional<std::string> csp;
  // Off: the framework may extend every directive (it adds the script hashes to "script-src").
  bool csp_exempt_from_additions = false;
  std::map<std::string, std::string> extra_headers;  // none
  bool freeze_prototype = false;
};

struct BuildSettings {
  Url dev_url;
  std::string frontend_dist;
};

struct Point {
  std::int32_t x = 0, y = 0;
};
struct Size {
  std::uint32_t width = 0, height = 0;
};

// Values for installers of other systems; this program's Linux build reads none of them.
struct OtherInstallerSettings {
  std::string bundle_revision;
  std::string desktop_minimum_system_version;
  std::string mobile_minimum_system_version;
  Size disk_image_window;
  Point disk_image_app_position;
  Point disk_image_applications_link_position;
  std::map<std::string, std::string> file_associations;
  std::map<std::string, std::string> extra_files;
  std::vector<std::string> frameworks;
  std::vector<std::string> resources;
};

struct PackagingSettings {
  std::vector<std::string> icons;
  OtherInstallerSettings other;
};

struct BuiltInConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<fw::WindowDefinition> windows;  // created in this order
  bool identifier_as_gtk_application_id = false;
  std::optional<std::string> tray_icon;  // none: no tray icon at start-up
  SecuritySettings security;
  BuildSettings build;
  PackagingSettings packaging;
  std::map<std::string, json> module_settings;  // "deep-link", "updater"
};

struct PackageDetails {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

inline constexpr std::size_t kIconSide = 32;
struct WindowIcon {
  std::uint32_t width = kIconSide;
  std::uint32_t height = kIconSide;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, R G B A
};

struct AppContext {
  BuiltInConfig config;
  PackageDetails package;
  WindowIcon default_window_icon;
  PermissionCatalogue permission_catalogue;
  CommandTable allowed_commands;
  CommandTable denied_commands;
  CommandScopes command_scopes;
  GlobalScopes global_scopes;
  ScopeStateCache scope_state;
  WebAssetTable assets;
};

}  // namespace quenzar::config
