#pragma once
// Whether this process runs from an AppImage of its own: APPIMAGE counts only when it names the
// image that APPDIR, where the running executable lies, was mounted from. Also the pieces of that
// answer: what a type-2 AppImage file looks like, and the lines of the mount table.
// Errors: own_appimage_checked says why APPIMAGE does not count; nothing else fails.
// Threading: any thread (reads the environment, /proc and the named file; never waits on a peer).
#include "platform/base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenzar::process {

// One line of /proc/<pid>/mountinfo, its octal escapes ("\040" for a blank) undone.
struct MountEntry {
  unsigned major = 0, minor = 0;  // the mounted file system's device
  std::string mount_point;
  std::string fs_type;  // "fuse.Quenzar.AppImage"
  std::string source;   // "Quenzar.AppImage"
};

// The entries of a mountinfo text, in its order; lines that are not one are left out.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Whether the file (symbolic links followed) is a type-2 AppImage: a regular file that is an ELF
// executable with the AppImage magic "AI" 2 at offset 8. Not read beyond its first bytes.
bool is_type2_appimage(const std::filesystem::path& file);

// APPIMAGE when it names the image this process runs from: APPIMAGE and APPDIR set (UTF-8, not
// empty), APPDIR not the root folder, the running executable on the file system mounted at APPDIR,
// that mount a FUSE mount whose source is APPIMAGE's file (its full path, or its file name, which
// is what the AppImage runtime records), and that file a type-2 AppImage. An extracted AppDir,
// or a variable inherited from another AppImage that started us, is no AppImage run. Every place
// that asks whether this is an AppImage run asks here. The error says which of these failed.
Result<std::string> own_appimage_checked();
std::optional<std::string> own_appimage();

}  // namespace quenzar::process
