#pragma once
// The program's GNOME custom keybindings, read and written with the `gsettings` tool (cleaned
// child environment, a time limit per run). The shared list is parsed as GVariant text, so the
// user's own entries survive exactly; a write counts only once it reads back as written.
// Errors: texts for the page (the tool's own message, or what did not read back). Threading:
// blocks its caller for the tool's runs; callers on the runtime use fw::run_blocking.
#include "apps/desktop/shortcuts/accelerator.hpp"
#include "platform/base/result.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quenzar::shortcuts {

inline constexpr std::string_view kMediaKeysSchema = "org.gnome.settings-daemon.plugins.media-keys";
inline constexpr std::string_view kCustomKeybindingSchema =
    "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
inline constexpr std::string_view kCustomKeybindingsKey = "custom-keybindings";
inline constexpr std::string_view kKeybindingPathPrefix =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";
inline constexpr std::string_view kOwnPathMark = "quenzar-";

// A limit for each run of the tool.
struct GsettingsLimits {
  std::chrono::milliseconds per_run{10000};
};

// Standard output of `gsettings <args>`; failure: the start error, or its trimmed standard error.
Result<std::string> run_gsettings(const std::vector<std::string>& args, GsettingsLimits limits = {});

// The `custom-keybindings` list in stored order. A list whose text is not exactly a GVariant
// array of strings is an error, never a guess.
Result<std::vector<std::string>> read_gnome_shortcuts(GsettingsLimits limits = {});

// Starts with the settings prefix followed by "quenzar-".
bool is_own_keybinding_path(std::string_view path);

// The settings path of the program's keybinding for a shortcut id.
std::string own_keybinding_path(std::string_view id);

// Makes the program's keybindings exactly `entries` (after the user's own, whose order and text
// stay as they were); stale own entries are reset. Succeeds only when the list and each entry's
// keys read back as written.
Status sync_gnome_shortcuts(const std::vector<GnomeKeybinding>& entries, GsettingsLimits limits = {});

// `s` as a single-quoted GVariant string literal.
std::string gvariant_quote(std::string_view s);

}  // namespace quenzar::shortcuts
