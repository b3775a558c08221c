#pragma once
// Bodies of the GNOME keybinding commands. Writes are serialised process-wide, so a sync and a
// removal never interleave their runs of the tool. Errors are CommandErrors as the page sees
// them. Threading: blocking (the tool's runs); the commands run them on the blocking pool.
#include "apps/desktop/core/command_error.hpp"
#include "apps/desktop/shortcuts/gnome_keybindings.hpp"

#include <vector>

namespace quenzar::shortcuts {

template <class T>
using Outcome = Result<T, core::CommandError>;

// Whether any of the program's own keybindings is listed.
Outcome<bool> gnome_shortcuts_enabled(GsettingsLimits limits = {});

// The program's keybindings become exactly the shortcuts whose accelerator GNOME can take; ids
// other than "note" and "record" are refused before anything is written.
Outcome<Ok> gnome_shortcuts_sync(const std::vector<PortalShortcut>& shortcuts, GsettingsLimits limits = {});

// Removes every keybinding of the program.
Outcome<Ok> gnome_shortcuts_remove(GsettingsLimits limits = {});

}  // namespace quenzar::shortcuts
