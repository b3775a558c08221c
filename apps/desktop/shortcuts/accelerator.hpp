#pragma once
// The page's shortcut record and its key combination in the two notations the desktop takes: the
// portal's preferred trigger ("CTRL+SHIFT+n") and GNOME's binding ("<Control><Shift>n"). Pure
// functions: an accelerator that cannot be expressed gives nothing. Threading: any thread.
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::shortcuts {

// One shortcut as the interface sends it.
struct PortalShortcut {
  std::string id;
  std::string accelerator;  // "CmdOrCtrl+Shift+N"
  std::string description;
};

// One GNOME custom keybinding of the program.
struct GnomeKeybinding {
  std::string id;  // names its settings path
  std::string name;
  std::string command;  // the launch line the desktop runs
  std::string binding;  // "<Control><Alt>n"
};

// Modifier words (any case) and one key joined by "+"; a trailing "++" is the plus key. The
// trigger names the modifiers in the order CTRL, ALT, SHIFT, LOGO, then the key's keysym name.
std::optional<std::string> parse_accelerator(std::string_view accelerator);

// The keybinding for `shortcut`, running `launch_prefix` followed by its id; nothing when its
// accelerator cannot be expressed.
std::optional<GnomeKeybinding> to_gnome_accelerator(std::string_view launch_prefix, const PortalShortcut& shortcut);

}  // namespace quenzar::shortcuts
