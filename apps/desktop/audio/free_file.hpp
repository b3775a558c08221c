#pragma once
// Creating an output file without ever truncating an existing one: when the wanted name is
// taken, the first free "<stem>-2<ext>", "<stem>-3<ext>", ... is created instead.
#include "platform/base/result.hpp"

#include <cstdio>
#include <memory>
#include <string>

namespace quenzar::audio {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct CreatedFile {
  FilePtr file;      // opened for writing, with an 8 KiB buffer
  std::string path;  // the name actually created
};

// Mode 0666 before the umask. The error carries the operating system's text.
Result<CreatedFile> create_free_file(const std::string& wanted_path);

// Whether `path` still names the open `file`: false once the file was removed (its folder with
// it) or another file was put in its place, so that what was written is no longer found there.
bool still_at_path(std::FILE* file, const std::string& path);

}  // namespace quenzar::audio
