#pragma once
// Directories that only this user can enter: the program's data directories, the crash dumps'
// directory. Errors: a text naming the directory and the reason. Threading: no shared state.
#include "platform/base/result.hpp"

#include <filesystem>

namespace quenzar::base {

// Creates `dir` and every missing parent with mode 0700; directories that exist stay as they are.
Status create_private_dirs(const std::filesystem::path& dir);

// What a symbolic link at the directory's place means.
enum class DirLink {
  Refused,    // nothing of ours: someone else may have put it there
  FollowOwn,  // the user keeps the directory elsewhere (another disk): followed to a directory of ours
};

// Whether only this user (and root) can change what `dir` leads to: every directory in which a
// name on the way is looked up, links followed as the system follows them, belongs to root or to
// this user, and no one else may write to it but where its sticky bit keeps them from renaming
// what is not theirs (as in /tmp). Whoever may write to such a directory could move the folder
// aside and put another in its place after any check of it. The folder itself is not judged
// here (open_private_dir does), nor what does not exist yet (it is made by this user). Errors
// name the directory and what others may do there.
Status check_way_held(const std::filesystem::path& dir);

// Opens `dir` as a directory descriptor, creating it (and missing parents) 0700 first. Refuses
// something that is not a directory, a directory another user owns, and a symbolic link (with
// FollowOwn, a link whose target is not a directory of ours); the directory of ours that is opened
// is narrowed to 0700 when others may enter it.
Result<int> open_private_dir(const std::filesystem::path& dir, DirLink links = DirLink::Refused);

}  // namespace quenzar::base
