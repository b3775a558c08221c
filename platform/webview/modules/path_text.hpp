#pragma once
// Path arithmetic of the path module on POSIX path texts: nothing is looked up on the disk.
// Errors: a question without an answer ("the folder of /") is a Failure with its text.
// Threading: pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenzar::fw::modules {

// "." and empty names dropped, ".." taking back a name (never above "/"), no trailing "/";
// "" normalizes to ".".
std::string normalize_path(std::string_view path);
// The parts joined with "/", then normalized; an absolute part does not restart the path.
std::string join_paths(const std::vector<std::string>& parts);
// From right to left until a part is absolute, on top of `cwd`; then normalized.
std::string resolve_paths(const std::vector<std::string>& parts, std::string_view cwd);
// The folder holding the last name ("." for a plain name); nothing for "/".
std::optional<std::string> path_dirname(std::string_view path);
// The last name, without `suffix` when it ends with it (and is more than it); nothing for "/".
std::optional<std::string> path_basename(std::string_view path, std::string_view suffix = {});
// The last name's extension without its dot; nothing without one (".profile" has none).
std::optional<std::string> path_extname(std::string_view path);

}  // namespace quenzar::fw::modules
