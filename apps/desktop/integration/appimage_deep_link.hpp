#pragma once
// Keeps the quenzar: links pointing at this AppImage: when the AppImage's path differs from the
// one recorded at the last verified registration, the deep-link module registers its schemes
// again, xdg-mime must then name the module's handler entry, and the path is recorded. Errors:
// one warn line, the marker untouched (the next start tries again). Threading: the work runs on
// a detached worker thread; the set-up step returns at once.
#include "platform/base/result.hpp"
#include "platform/webview/deep_link.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenzar::integration {

inline constexpr const char* kAppImageMarker = "appimage-deep-link-registered";

struct AppImageRegistration {
  fw::DeepLinkRegistration deep_link;  // what the module registers
  std::filesystem::path marker;
  std::string appimage;
  std::string xdg_mime = "xdg-mime";  // the verifying query
  std::chrono::milliseconds limit{10000};
};

// What an AppImage run registers: the schemes and product name of the configuration, the handler
// entry in <data home>/applications and the marker in the application's data directory. Without
// a home directory (and no absolute XDG_DATA_HOME) there is no place for either: a warn line,
// and nothing to register.
std::optional<AppImageRegistration> appimage_registration(std::vector<std::string> schemes, std::string product_name,
                                                          const std::string& appimage,
                                                          const std::filesystem::path& app_data_dir);

// The same for this run: nothing unless it runs from an AppImage (process::own_appimage).
std::optional<AppImageRegistration> this_runs_registration(std::vector<std::string> schemes, std::string product_name,
                                                           const std::filesystem::path& app_data_dir);

// The worker's body: nothing when the marker holds the path already.
void register_appimage_scheme(const AppImageRegistration& r);

// The verification alone: Ok when xdg-mime names `entry`, else the registration error.
Status verify_scheme_handler(const std::string& xdg_mime, const std::string& entry, std::chrono::milliseconds limit);

}  // namespace quenzar::integration
