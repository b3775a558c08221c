#pragma once
// The deep-link module's state: the program's URL schemes and the current link.
#include "platform/webview/modules/module_support.hpp"

namespace quenzar::fw::modules {

// Keeps the schemes and follows the links later launches hand over ("deep-link-received").
void register_deep_link_state(App& app, std::vector<std::string> schemes);

}  // namespace quenzar::fw::modules
