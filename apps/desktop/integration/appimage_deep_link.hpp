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
#include <string>

namespace quenzar::integration {

inline constexpr const char* kAppImageMarker = "appimage-deep-link-registered";

struct AppImageRegistration {
  fw::DeepLinkRegistration deep_link;  // what the module registers
  std::filesystem::path marker;
  std::string appimage;
  std::string xdg_mime = "xdg-mime";  // the verifying query
  std::chrono::milliseconds limit{10000};
};

// The worker's body: nothing when the marker holds the path already.
void register_appimage_scheme(const AppImageRegistration& r);

// The verification alone: the registration error's text, or nothing when xdg-mime names `entry`.
std::optional<std::string> verify_scheme_handler(const std::string& xdg_mime, const std::string& entry,
                                                 std::chrono::milliseconds limit);

}  // namespace quenzar::integration
