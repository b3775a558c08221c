#pragma once
// Directories that only this user can enter: the program's data directories, the crash dumps'
// directory. Errors: a text naming the directory and the reason. Threading: no shared state.
#include "platform/base/result.hpp"

#include <filesystem>

namespace quenzar::base {

// Creates `dir` and every missing parent with mode 0700; directories that exist stay as they are.
Status create_private_dirs(const std::filesystem::path& dir);

// Opens `dir` as a directory descriptor, creating it (and missing parents) 0700 first. Refuses a
// symbolic link, something that is not a directory, and a directory another user owns; one of
// ours that others may enter is narrowed to 0700.
Result<int> open_private_dir(const std::filesystem::path& dir);

}  // namespace quenzar::base
