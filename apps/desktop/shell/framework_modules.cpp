// Registers the framework's ready-made modules while the application is built, and the module
// whose set-up step registers the rest.
#include "apps/desktop/shell/framework_modules.hpp"

#include "apps/desktop/integration/second_instance.hpp"

#include "platform/webview/deep_link.hpp"
#include "platform/webview/modules/modules.hpp"
#include "platform/webview/state.hpp"

#include <memory>

namespace quenzar::shell {

namespace {

// What the set-up step registers with, kept from the build.
struct SetupOptions {
  fw::modules::ModuleOptions options;
};

}  // namespace

void register_framework_modules(fw::App& app, std::vector<std::string> deep_link_schemes,
                                nlohmann::json updater_settings) {
  // 1. single instance: a later launch is handed to this process.
  app.on_second_instance(integration::on_second_instance);
  // 5. deep links
  app.state().manage(std::make_shared<fw::DeepLinkConfig>(fw::DeepLinkConfig{deep_link_schemes}));
  // 2-4 and 6-8 (opening URLs and files, dialogs, file access, process, OS information,
  // key-value store), and the deep-link module's page side: their page commands.
  fw::modules::ModuleOptions options{std::move(deep_link_schemes), std::move(updater_settings)};
  fw::modules::register_build_modules(app, options);
  app.state().manage(std::make_shared<SetupOptions>(SetupOptions{std::move(options)}));
}

core::Module framework_setup_module() {
  core::Module m;
  m.name = "framework_modules";
  m.setup = [](fw::App& app) -> Status {
    auto kept = app.state().try_get<SetupOptions>();
    if (!kept) return Error("the framework's modules were not built");
    return fw::modules::register_setup_modules(app, kept->options);
  };
  return m;
}

}  // namespace quenzar::shell
