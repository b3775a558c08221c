// The set-up hook that runs the modules' set-up steps after the log, and the exit sequence: the
// clean mark first, then the modules' exit steps in reverse order.
#include "apps/desktop/shell/setup.hpp"

#include "apps/desktop/crash/module.hpp"
#include "apps/desktop/shell/log_setup.hpp"
#include "apps/desktop/shell/modules.hpp"
#include "platform/log/log.hpp"

#include <stdexcept>

namespace quenzar::shell {

void setup_app(fw::App& app) {
  if (auto r = setup_log(app.paths().app_log_dir); !r) throw std::runtime_error("log: " + r.error().full());
  for (const auto& module : program_modules()) {
    if (!module.setup) continue;
    if (auto r = module.setup(app); !r) throw std::runtime_error(r.error().context(std::string(module.name)).full());
  }
  log::debug(kLibTarget, "setup complete");
}

void run_exit_sequence(fw::App* app, const std::vector<core::Module>& modules) {
  // The run is marked clean before anything that may take seconds: a session killed while the
  // capture or the daemon stops has still ended on purpose. This also ends the heartbeat thread.
  // A later exit event marks it again and goes no further.
  if (!crash_reports::mark_clean_exit()) return;
  // Then the modules' own steps, the reverse of their set-up order: the capture's stop first, so
  // the recording and the meeting log are whole before the daemon's stop, which may take its
  // whole grace period; then the detection's watches, the window state, the global shortcuts.
  for (auto it = modules.rbegin(); it != modules.rend(); ++it)
    if (it->exit) it->exit(app);
}

}  // namespace quenzar::shell
