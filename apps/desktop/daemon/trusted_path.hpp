#pragma once
// Whether a file the program is about to run or load could have been planted by another user.
// The path is followed component by component as the system would (symbolic links and ".."
// included); every entry on the way must belong to root or to us, and every directory it sits
// in must be closed to other writers, or sticky (like /tmp, where others cannot replace what is
// ours). The final entry itself must not be writable by group or others.
// Errors: ENOENT-like misses and refusals are told apart. Threading: any thread; reads the disk.
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

namespace quenzar::daemon {

struct PathCheck {
  enum class Outcome { Trusted, Missing, Refused } outcome = Outcome::Missing;
  std::filesystem::path resolved;  // the real path (Trusted), or the entry at fault (Refused)
  std::string reason;              // why it was refused
};

// `self`: the uid besides root that may own entries (our effective uid by default).
PathCheck check_trusted_path(const std::filesystem::path& path, std::optional<uid_t> self = std::nullopt);

}  // namespace quenzar::daemon
