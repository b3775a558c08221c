#pragma once
// A store's file: one JSON object in a plain file of the stores folder (0700, made by the first
// write) of the data folder, reached from the data folder's descriptor kept since the start check,
// never by name, and without following a link or waiting on anything but a regular file; replaced
// whole: the text goes to a new file beside it, is flushed, then renamed over it. Errors: Failures
// with the step and the system's text; a file that is not a JSON object, names a key twice or
// nests deeper than a call's body may is refused and left as it is, and so is writing one larger
// than a read accepts.
// Threading: blocks on the disk; for the blocking pool.
#include "platform/webview/modules/module_support.hpp"

#include <optional>

namespace quenzar::fw::modules {

inline constexpr std::size_t kMaxStoreBytes = 16u * 1024 * 1024;

// The stored object, or nothing when the file does not exist. `data` is the data folder's
// descriptor (App::data_folder), -1 when there is none.
std::optional<json> read_store_file(int data, const ScopedPath& file);
// The text a store's file holds for `values`.
std::string store_text(const json& values);
// Why a store whose file would hold `size` bytes is refused: it could not be read back.
std::string too_large_to_read_back(std::size_t size);
// Replaces the file with the store's text of `values`; a text larger than a store can be read back
// with is refused and the file left as it was.
void write_store_file(int data, const ScopedPath& file, const json& values);

}  // namespace quenzar::fw::modules
