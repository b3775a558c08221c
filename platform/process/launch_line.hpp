#pragma once
// The command line that starts this program again from the desktop (a key binding, a shell):
// the program quoted for a POSIX shell, a blank and "--global-shortcut=". Errors: the operating
// system's text when the running executable cannot be found. Threading: any thread.
#include "platform/base/result.hpp"

#include <optional>
#include <string>

namespace quenzar::process {

// The launch prefix of `appimage` when present, else of `executable`: the program is used bare
// when it holds only [A-Za-z0-9_@%+=:,./-], otherwise single-quoted with each "'" as '\''.
std::string shell_quote(const std::optional<std::string>& appimage, const std::string& executable);

// shell_quote of $APPIMAGE (when set, UTF-8 and not empty) or of the running executable's path
// (bytes that are not UTF-8 become U+FFFD). The executable is looked up even when APPIMAGE is set.
Result<std::string> own_launch_prefix();

}  // namespace quenzar::process
