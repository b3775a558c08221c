#pragma once
// What starts this program again from the desktop (a key binding, the autostart and desktop
// entries, the URL-scheme handler): the AppImage it runs from, or else its executable; and the
// command line for a key binding, the program quoted for a POSIX shell, a blank and
// "--global-shortcut=". Errors: the operating system's text when the running executable cannot be
// found. Threading: any thread.
#include "platform/base/result.hpp"
#include "platform/process/appimage.hpp"

#include <optional>
#include <string>

namespace quenzar::process {

// The launch prefix of `appimage` when present, else of `executable`: the program is used bare
// when it holds only [A-Za-z0-9_@%+=:,./-], otherwise single-quoted with each "'" as '\''.
std::string shell_quote(const std::optional<std::string>& appimage, const std::string& executable);

// shell_quote of own_appimage() or of the running executable's path (bytes that are not UTF-8
// become U+FFFD). The executable is looked up even for an AppImage run.
Result<std::string> own_launch_prefix();

}  // namespace quenzar::process
