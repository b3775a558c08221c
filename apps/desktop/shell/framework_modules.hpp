#pragma once
// The framework's ready-made modules the program registers at start-up, in this order: single
// instance, opening URLs and files, dialogs, file access, deep links, process exit and restart,
// OS information, key-value store. Their page-facing commands come with the permission tables;
// until then each holds only what native callers read.
#include "platform/webview/app.hpp"

#include <string>
#include <vector>

namespace quenzar::shell {

// The URL schemes the program handles (the deep-link module's desktop configuration).
struct DeepLinkModule {
  std::vector<std::string> schemes;
};

void register_framework_modules(fw::App& app, std::vector<std::string> deep_link_schemes);

}  // namespace quenzar::shell
