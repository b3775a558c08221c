#pragma once
// The daemon's IPC token: the whole text of data_dir()/"ipc-token", which the daemon writes and
// the program only reads. Errors: the system's text, or that the file is not UTF-8 text.
// Threading: any thread; reads the disk.
#include "platform/base/result.hpp"

#include <filesystem>
#include <string>

namespace quenzar::core {

std::filesystem::path ipc_token_path();

// The token without Unicode white space at either end (possibly empty).
Result<std::string> read_ipc_token(const std::filesystem::path& path);

}  // namespace quenzar::core
