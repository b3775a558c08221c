// The settings of hud.log (levels by target, the audio target at debug only when verbose; size
// and rotation) and the log's start.
#include "apps/desktop/shell/log_setup.hpp"

#include "apps/desktop/core/data_dir.hpp"

namespace quenzar::shell {

log::Config hud_log_config(std::filesystem::path log_dir, bool verbose) {
  log::Config c;
  c.default_level = log::Level::Warn;
  c.targets = {
      {kLibTarget, log::Level::Debug},
      {kAudioTarget, verbose ? log::Level::Debug : log::Level::Info},
      {kWebviewTarget, log::Level::Warn},
  };
  c.file.dir = std::move(log_dir);
  c.file.name = "hud";
  c.file.max_bytes = 10ull * 1024 * 1024;
  c.file.keep = 3;
  return c;
}

Status setup_log(std::filesystem::path log_dir) {
  if (auto err = log::configure(hud_log_config(std::move(log_dir), core::verbose_logging()))) return Error(*err);
  return Ok{};
}

}  // namespace quenzar::shell
