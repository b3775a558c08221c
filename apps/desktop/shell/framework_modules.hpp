#pragma once
// The framework's ready-made modules the program registers while the application is built, in
// this order: single instance, opening URLs and files, dialogs, file access, deep links, process
// exit and restart, OS information, key-value store (with the framework's own modules: app,
// path, window, webview, image, menu, tray, resources, log); and those of the set-up step:
// notifications, self-update, window state, autostart.
#include "apps/desktop/core/module.hpp"
#include "platform/webview/app.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quenzar::shell {

void register_framework_modules(fw::App& app, std::vector<std::string> deep_link_schemes,
                                nlohmann::json updater_settings);

// The set-up step of the ready-made modules registered once the application is ready.
core::Module framework_setup_module();

}  // namespace quenzar::shell
