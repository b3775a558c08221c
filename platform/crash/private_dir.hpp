#pragma once
// Where crash dumps go, in a directory only this user can enter. Threading: no shared state.
#include "platform/base/private_dir.hpp"

#include <filesystem>
#include <optional>

namespace quenzar::crash {

using base::create_private_dirs;
using base::open_private_dir;

// Where crash dumps go: "quenzar-hud/Crashes" under $XDG_CACHE_HOME, else under $HOME/.cache,
// else under $XDG_RUNTIME_DIR. Relative or empty values count as unset; nothing when none is set.
std::optional<std::filesystem::path> crash_dump_dir();

}  // namespace quenzar::crash
