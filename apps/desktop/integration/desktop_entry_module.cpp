// The desktop_entry and appimage_deep_link modules: each set-up starts its work on a thread of its
// own, and the registration waits, with a bound, for the desktop entry to be done.
#include "apps/desktop/integration/appimage_deep_link.hpp"
#include "apps/desktop/integration/desktop_entry.hpp"
#include "apps/desktop/integration/module.hpp"
#include "platform/base/thread.hpp"
#include "platform/log/log.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/state.hpp"

#include <future>
#include <memory>

namespace quenzar::integration {

namespace {

// The AppImage registration must follow the desktop entry, which may just have made its own
// entry the scheme's default; both run off the main thread, so the order is kept here.
struct DesktopEntryDone {
  std::shared_future<void> done;
};

// Generous for two small programs; past it the registration goes ahead regardless.
constexpr auto kDesktopEntryWait = std::chrono::seconds(60);

}  // namespace

core::Module desktop_entry_module() {
  core::Module m;
  m.name = "desktop_entry";
  m.setup = [](fw::App& app) -> Status {
    auto promise = std::make_shared<std::promise<void>>();
    app.state().manage(std::make_shared<DesktopEntryDone>(DesktopEntryDone{promise->get_future().share()}));
    // Nobody joins it: the set-up step returns at once, and the registration waits for it through
    // the promise (with a bound), not by joining.
    auto started = base::start_outliving_thread({"desktop-entry"}, [promise] {
      install_desktop_entry();
      promise->set_value();
    });
    if (!started) {
      log::warn("quenzar_hud_lib::desktop_entry", "desktop_entry: could not start its worker thread");
      promise->set_value();
    }
    return Ok{};
  };
  return m;
}

core::Module appimage_deep_link_module() {
  core::Module m;
  m.name = "appimage_deep_link";
  m.setup = [](fw::App& app) -> Status {
    auto config = app.state().try_get<fw::DeepLinkConfig>();
    auto registration = this_runs_registration(config ? config->schemes : std::vector<std::string>{},
                                               app.settings().product_name, app.paths().app_data_dir);
    if (!registration) return Ok{};
    auto before = app.state().try_get<DesktopEntryDone>();
    // Giving up for this start is enough when no thread can be had: the next start tries again.
    // Nobody joins it: it runs two short programs and ends; the set-up step does not wait for them.
    (void)base::start_outliving_thread({"appimage-link"}, [registration = std::move(*registration), before] {
      if (before) before->done.wait_for(kDesktopEntryWait);
      register_appimage_scheme(registration);
    });
    return Ok{};
  };
  return m;
}

}  // namespace quenzar::integration
