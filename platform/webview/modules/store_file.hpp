#pragma once
// A store's file: one JSON object in a plain file of the stores folder (0700, made by the first
// write), read without following links and replaced whole: the text goes to a new file beside it,
// is flushed, then renamed over it, all relative to the folder that was checked. Errors: Failures
// with the step and the system's text; a file that is not a JSON object (or names a key twice) is
// refused.
// Threading: blocks on the disk; for the blocking pool.
#include "platform/webview/modules/module_support.hpp"

#include <optional>

namespace quenzar::fw::modules {

inline constexpr std::size_t kMaxStoreBytes = 16u * 1024 * 1024;

// The stored object, or nothing when the file does not exist.
std::optional<json> read_store_file(const ScopedPath& file);
void write_store_file(const ScopedPath& file, const json& values);

}  // namespace quenzar::fw::modules
