#pragma once
// What the running instance does with a later launch of the program.
#include "platform/webview/app.hpp"

#include <string>
#include <vector>

namespace quenzar::integration {

// A later launch handed over by the single-instance check: a shortcut launch becomes
// "global-shortcut:activated"; anything else brings the main window forward and passes on a
// quenzar:// URL as "deep-link-received". Runs on the main thread.
void on_second_instance(fw::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace quenzar::integration
