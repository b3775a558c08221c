#pragma once
// Reads a whole file into memory (small files: entries, lists, markers). Errors: the operating
// system's text ("No such file or directory"). Threading: any thread; it blocks on the disk.
#include "platform/base/result.hpp"

#include <filesystem>
#include <string>

namespace quenzar::base {

Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace quenzar::base
