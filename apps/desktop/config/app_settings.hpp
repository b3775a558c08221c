#pragma once
// The built-in configuration handed to the framework as its application settings.
#include "apps/desktop/config/app_context.hpp"
#include "platform/webview/app.hpp"

namespace quenzar::config {

// What the framework needs to create the application: identifier, product name, windows,
// the content-security policy, the embedded files as its asset source, and the command policy
// (catalogue, command tables, scopes and their state cache).
fw::AppSettings to_app_settings(const AppContext& context);

// The embedded files as the framework's asset source (look-up and per-page script hashes).
fw::AssetSource asset_source(const WebAssetTable& table);

}  // namespace quenzar::config
