#pragma once
// The framework's ready-made modules and their registration. The program registers them in two
// steps: while the application is built, and in its set-up step once the windows exist.
// Errors: registering twice is an error of the set-up step. Threading: main thread.
#include "platform/webview/app.hpp"
#include "platform/base/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quenzar::fw::modules {

struct ModuleOptions {
  std::vector<std::string> deep_link_schemes;  // "quenzar"
  nlohmann::json updater_settings;             // {"endpoints": [...], "pubkey": "..."}
};

// The framework's own modules (app, path, window, webview, image, menu, tray, resources, log),
// then, in this order, opening URLs and files, dialogs, file access, deep links, process exit
// and restart, OS information and the key-value store.
void register_build_modules(App& app, const ModuleOptions& options);

// At set-up, in this order: notifications, self-update, window state, autostart. Global
// shortcuts come with their own module.
Status register_setup_modules(App& app, const ModuleOptions& options);

// Every "plugin:<module>|<command>" these modules answer, the event module's included.
std::vector<std::string> module_command_names();

}  // namespace quenzar::fw::modules
