#pragma once
// The page's global-shortcut commands over the key-grab service (X11KeyGrabs in the state registry):
//   is_registered {shortcut} -> bool
//   register {shortcuts: [accelerator], handler: id} -> null; all or nothing. Each press and release
//            reaches the calling window as kShortcutEvent {handler, shortcut, state: "Pressed"|"Released"}.
//   unregister {shortcuts: [accelerator]} -> null
// A window's page that goes away releases the keys it registered: nobody would hear them.
// Errors: plain strings (the framework's argument errors, the service's texts).
// Threading: handlers run on the main thread and hand every X call to the grab thread's one queue.
#include "platform/base/result.hpp"

#include <string_view>

namespace quenzar::fw {
class App;
}

namespace quenzar::shortcuts {

inline constexpr std::string_view kShortcutEvent = "global-shortcut:event";
inline constexpr std::string_view kIsRegisteredCommand = "plugin:global-shortcut|is_registered";
inline constexpr std::string_view kRegisterCommand = "plugin:global-shortcut|register";
inline constexpr std::string_view kUnregisterCommand = "plugin:global-shortcut|unregister";

// Registers the three commands with the framework; needs the X11KeyGrabs already managed.
Status register_global_shortcut_commands(fw::App& app);

}  // namespace quenzar::shortcuts
