/*
 * Builds the logger's configuration and applies it; the verbose switch changes only the audio
 * target, from Info to Debug.
 */
#include "log_setup.hpp"

#include "data_dir.hpp"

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
  // That is 10,485,760 bytes, with the ull suffix keeping the multiplication in 64 bits.
  c.file.max_bytes = 10ull * 1024 * 1024;
  c.file.keep = 3;
  return c;
}

std::optional<std::string> setup_log(std::filesystem::path log_dir) {
  return log::configure(hud_log_config(std::move(log_dir), verbose_logging()));
}

}  // namespace quenzar::shell
