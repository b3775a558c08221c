// The lists of modules registered while the application is built and at set-up, and every module
// command's name.
#include "platform/webview/modules/modules.hpp"

#include "platform/webview/modules/deep_link.hpp"
#include "platform/webview/modules/menu_model.hpp"
#include "platform/webview/modules/module_support.hpp"
#include "platform/webview/modules/resources.hpp"
#include "platform/webview/modules/status_notifier.hpp"

namespace quenzar::fw::modules {

extern const Module kAppModule, kAutostartModule, kDeepLinkModule, kDialogModule, kEventModule, kFsModule, kImageModule,
    kLogModule, kMenuModule, kNotificationModule, kOpenerModule, kOsModule, kPathModule, kProcessModule,
    kResourcesModule, kStoreModule, kTrayModule, kUpdaterModule, kWebviewModule, kWindowModule, kWindowStateModule;

Status register_notification_state(App& app);
Status register_updater_state(App& app, const json& settings);

namespace {

// The framework's own modules first, then the ready-made ones in the program's order.
const Module* const kBuildModules[] = {
    &kAppModule,      &kPathModule,      &kWindowModule, &kWebviewModule, &kImageModule,  &kMenuModule,
    &kTrayModule,     &kResourcesModule, &kLogModule,    &kOpenerModule,  &kDialogModule, &kFsModule,
    &kDeepLinkModule, &kProcessModule,   &kOsModule,     &kStoreModule,
};
const Module* const kSetupModules[] = {&kNotificationModule, &kUpdaterModule, &kWindowStateModule, &kAutostartModule};

}  // namespace

void register_build_modules(App& app, const ModuleOptions& options) {
  (void)resources(app);
  for (const Module* m : kBuildModules) register_module(app, *m);
  // What the menus and tray icons tell the pages (their activations) comes only from here.
  app.reserve_events({kMenuActivatedEvent, kTrayEvent});
  register_deep_link_state(app, options.deep_link_schemes);
}

Status register_setup_modules(App& app, const ModuleOptions& options) {
  if (auto r = register_notification_state(app); !r) return r;
  if (auto r = register_updater_state(app, options.updater_settings); !r) return r;
  // Window state and autostart: the program lends its entry and its stored geometry
  // (program_hooks.hpp); the commands reach them through the state registry.
  for (const Module* m : kSetupModules) register_module(app, *m);
  return Ok{};
}

std::vector<std::string> module_command_names() {
  std::vector<std::string> out;
  const auto add = [&](const Module& m) {
    for (const Command& c : m.commands) out.push_back(command_name(m.name, c.name));
  };
  add(kEventModule);
  for (const Module* m : kBuildModules) add(*m);
  for (const Module* m : kSetupModules) add(*m);
  return out;
}

}  // namespace quenzar::fw::modules
