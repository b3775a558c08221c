#pragma once
// A store's file: one JSON object in a plain file of the stores folder (0700, made by the first
// write), read without following links and replaced whole: the text goes to a new file beside it,
// is flushed, then renamed over it, all relative to the folder that was checked. Errors: Failures
// with the step and the system's text; a file that is not a JSON object (or names a key twice) is
// refused, and so is writing one larger than a read accepts.
// Threading: blocks on the disk; for the blocking pool.
#include "platform/webview/modules/module_support.hpp"

#include <optional>

namespace quenzar::fw::modules {

inline constexpr std::size_t kMaxStoreBytes = 16u * 1024 * 1024;

// The stored object, or nothing when the file does not exist.
std::optional<json> read_store_file(const ScopedPath& file);
// The text a store's file holds for `values`.
std::string store_text(const json& values);
// Why a store whose file would hold `size` bytes is refused: it could not be read back.
std::string too_large_to_read_back(std::size_t size);
// Replaces the file with the store's text of `values`; a text larger than a store can be read back
// with is refused and the file left as it was.
void write_store_file(const ScopedPath& file, const json& values);

}  // namespace quenzar::fw::modules
