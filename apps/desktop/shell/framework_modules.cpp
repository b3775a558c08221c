#include "apps/desktop/shell/framework_modules.hpp"

#include "apps/desktop/integration/second_instance.hpp"

#include "platform/webview/state.hpp"

#include <memory>

namespace quenzar::shell {

void register_framework_modules(fw::App& app, std::vector<std::string> deep_link_schemes) {
  // 1. single instance: a later launch is handed to this process.
  app.on_second_instance(integration::on_second_instance);
  // 2. opening URLs and files, 3. dialogs, 4. file access: page commands only (permission tables).
  // 5. deep links
  app.state().manage(std::make_shared<DeepLinkModule>(DeepLinkModule{std::move(deep_link_schemes)}));
  // 6. process exit and restart, 7. OS information, 8. key-value store: page commands only.
}

}  // namespace quenzar::shell
