// The GNOME keybinding command bodies, with their writes serialised process-wide.
#include "apps/desktop/shortcuts/keybinding_commands.hpp"

#include "platform/process/launch_line.hpp"

#include <mutex>

namespace quenzar::shortcuts {

namespace {

using core::CommandError;
using core::CommandErrorKind;

// A function-local static gives the process one mutex, created on first use even when threads race
// to it.
std::mutex& writes() {
  static std::mutex mutex;
  return mutex;
}

// The lock spans the whole read, write and read-back. Two overlapping syncs could otherwise each
// build a list from the same old one, and the later write would undo the earlier.
Outcome<Ok> sync_serialised(const std::vector<GnomeKeybinding>& entries, GsettingsLimits limits) {
  std::lock_guard lock(writes());
  auto r = sync_gnome_shortcuts(entries, limits);
  if (!r) return core::unsupported_platform_error(r.error().message());
  return Ok{};
}

}  // namespace

// Takes no lock, as it only reads the list once.
Outcome<bool> gnome_shortcuts_enabled(GsettingsLimits limits) {
  auto paths = read_gnome_shortcuts(limits);
  if (!paths) return core::unsupported_platform_error(paths.error().message());
  for (const auto& path : *paths)
    if (is_own_keybinding_path(path)) return true;
  return false;
}

Outcome<Ok> gnome_shortcuts_sync(const std::vector<PortalShortcut>& shortcuts, GsettingsLimits limits) {
  for (const auto& s : shortcuts)
    if (s.id != "note" && s.id != "record")
      return CommandError{CommandErrorKind::Validation, "unknown shortcut id: " + s.id};
  auto prefix = process::own_launch_prefix();
  if (!prefix) return CommandError{CommandErrorKind::Io, prefix.error().message()};
  std::vector<GnomeKeybinding> entries;
  // A shortcut with no GNOME form is left out, and since the sync makes the set exact, its earlier
  // keybinding is removed.
  for (const auto& s : shortcuts)
    if (auto entry = to_gnome_accelerator(*prefix, s)) entries.push_back(std::move(*entry));
  return sync_serialised(entries, limits);
}

// With no entries wanted, every own path in the list counts as stale and is reset.
Outcome<Ok> gnome_shortcuts_remove(GsettingsLimits limits) { return sync_serialised({}, limits); }

}  // namespace quenzar::shortcuts
