#pragma once
// Switches the GNOME Shell overlay extension on for the page: copies its files from the AppImage
// into the user's extensions folder when no system copy exists, enables it with the shell's tool,
// and tells whether it is on now or after the next login. Errors: plain texts for the page (the
// tool's own error output, or the file and the system's reason). Threading: blocking; the command
// runs it on the runtime's blocking pool.
#include "platform/base/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::overlays {

inline constexpr const char* OVERLAY_EXTENSION_ID = "quenzar-overlays@quenzar.com";
inline constexpr const char* kExtensionFiles[] = {"metadata.json", "extension.js", "overlay-state.js"};

struct ExtensionDirs {
  std::filesystem::path system;                   // /usr/share/gnome-shell/extensions/<id>
  std::optional<std::filesystem::path> user;      // <data home>/gnome-shell/extensions/<id>
  std::optional<std::filesystem::path> appimage;  // $APPDIR/usr/share/gnome-shell/extensions/<id>
};

// From XDG_DATA_HOME (absolute only), HOME and APPDIR.
ExtensionDirs extension_dirs();

struct ExtensionTool {
  std::string program = "gnome-extensions";
  std::chrono::milliseconds limit{10000};  // per run of the tool
};

enum class ExtensionEnableResult { Enabled, ReloginRequired };
std::string_view extension_enable_result_name(ExtensionEnableResult result);  // "enabled", "reloginRequired"

// The result, or the error text for the page.
Result<ExtensionEnableResult, std::string> enable_gnome_overlay_extension(const ExtensionDirs& dirs,
                                                                          const ExtensionTool& tool = {});

}  // namespace quenzar::overlays
