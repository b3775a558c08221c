#pragma once
// A folder of the temporary directory that lasts the whole fuzz run (a fake tool, a /proc
// look-alike, a token file), removed when the process ends normally. A folder that cannot be made
// aborts the run: no input could be tried without it. One thread.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <stdlib.h>

namespace quenzar::fuzz {

struct TempDir {
  std::filesystem::path path;
  // The folder's name is `prefix` and six random characters.
  explicit TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) {
      std::fprintf(stderr, "cannot make a temporary folder %s\n", tmpl.c_str());
      std::abort();
    }
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace quenzar::fuzz
