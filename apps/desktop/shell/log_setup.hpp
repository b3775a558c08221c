#pragma once
// The program's log: hud.log in the application log directory, levels by module.
#include "platform/base/result.hpp"
#include "platform/log/log.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quenzar::shell {

// Targets of the program's records. Modules log under the library's path, e.g.
// "quenzar_hud_lib::crash_watchdog", "quenzar_hud_lib::audio::pipeline".
inline constexpr const char* kLibTarget = "quenzar_hud_lib";
inline constexpr const char* kAudioTarget = "quenzar_hud_lib::audio";
inline constexpr const char* kWebviewTarget = "webview";

// WARN by default; the program at DEBUG; audio at INFO, or DEBUG when verbose; the web view at WARN.
log::Config hud_log_config(std::filesystem::path log_dir, bool verbose);

// Switches the process log to hud.log in `log_dir`.
Status setup_log(std::filesystem::path log_dir);

}  // namespace quenzar::shell
