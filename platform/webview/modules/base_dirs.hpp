#pragma once
// The base folders a page names ("Download", "AppData", "Home", ...) and where each lies for this
// user: the XDG base and user folders, and the application's own folders from the framework's
// paths. Errors: an unknown name is a Failure; a folder the user has not set (a user folder
// missing from user-dirs.dirs, no runtime folder) is one too, naming it. Threading: any thread.
#include "platform/webview/modules/module_support.hpp"

#include <string>
#include <string_view>

namespace quenzar::fw::modules {

// Where the named base folder lies (not checked on the disk).
std::string base_directory(std::string_view name, const Paths& paths, std::string_view identifier);

}  // namespace quenzar::fw::modules
