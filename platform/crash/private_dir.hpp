#pragma once
// Directories that only this user can enter: the crash dumps' directory, the data directory.
// Errors: a text naming the directory and the reason. Threading: no shared state.
#include "platform/base/result.hpp"

#include <filesystem>
#include <optional>

namespace quenzar::crash {

// Creates `dir` and every missing parent with mode 0700; directories that exist stay as they are.
Status create_private_dirs(const std::filesystem::path& dir);

// Opens `dir` as a directory descriptor, creating it (and missing parents) 0700 first. Refuses a
// symbolic link, something that is not a directory, and a directory another user owns; one of
// ours that others may enter is narrowed to 0700.
Result<int> open_private_dir(const std::filesystem::path& dir);

// Where crash dumps go: "quenzar-hud/Crashes" under $XDG_CACHE_HOME, else under $HOME/.cache,
// else under $XDG_RUNTIME_DIR. Relative or empty values count as unset; nothing when none is set.
std::optional<std::filesystem::path> crash_dump_dir();

}  // namespace quenzar::crash
