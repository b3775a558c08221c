#pragma once
// Replacing a file whole, so that a reader (another program, a later run) never sees half of it:
// the text goes to a unique temporary file in the same folder, is flushed to disk, then renamed
// over the target. Errors: the operating system's text with the step that failed; the target is
// then untouched and no temporary file is left behind. Threading: any thread; it blocks on the disk.
#include "platform/base/result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace quenzar::base {

struct AtomicWrite {
  mode_t mode = 0644;           // the new file's permissions (the umask does not apply)
  bool create_parents = false;  // create missing folders (0700) first
  // A target that is a symbolic link: replace the file it points to and keep the link.
  bool follow_link = false;
};

Status write_file_atomically(const std::filesystem::path& target, std::string_view content, AtomicWrite how = {});

}  // namespace quenzar::base
