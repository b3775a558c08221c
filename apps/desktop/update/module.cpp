/*
 * Describes the updater as a module whose setup step builds it from the settings and places it in
 * the app's state.
 */
#include "apps/desktop/update/module.hpp"

#include "apps/desktop/config/build_app_context.hpp"
#include "platform/update/updater.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/state.hpp"

namespace quenzar::updater {

core::Module module() {
  core::Module m;
  m.name = "updater";
  // The lambda captures nothing, so it can run after module() has returned.
  m.setup = [](fw::App& app) -> Status {
    const auto settings = config::module_settings();
    auto updater = update::UpdaterModule::from_settings(settings.at("updater"));
    if (!app.state().manage(updater)) return Error("the updater module is already registered");
    return Ok{};
  };
  return m;
}

}  // namespace quenzar::updater
