#include "apps/desktop/shell/setup.hpp"

#include "apps/desktop/shell/log_setup.hpp"
#include "apps/desktop/shell/modules.hpp"
#include "platform/log/log.hpp"

#include <atomic>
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

void run_exit_steps(fw::App* app) {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  const auto& modules = program_modules();
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
    if (it->exit) it->exit(app);
  }
}

}  // namespace quenzar::shell
