#pragma once
// The user's home and XDG base directories as desktop entries and autostart use them. Errors:
// none; a directory that cannot be worked out is absent. Threading: any (reads the environment).
#include <filesystem>
#include <optional>

namespace quenzar::integration {

// HOME when set and not empty, else the password database's home when not empty.
std::optional<std::filesystem::path> home_dir();

// The variable's value when it is an absolute path, else the home directory joined with
// `fallback`; nothing without a home directory.
std::optional<std::filesystem::path> xdg_base_dir(const char* variable, const char* fallback);

}  // namespace quenzar::integration
