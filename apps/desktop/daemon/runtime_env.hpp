#pragma once
// The daemon's runtime environment file: KEY=VALUE lines that add to the daemon's environment.
// Errors: none; a file that cannot be read or is not UTF-8 text gives no pairs, a line that does
// not parse is skipped. Threading: pure functions, any thread (the loader reads the disk).
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace quenzar::daemon {

using RuntimeEnv = std::map<std::string, std::string>;

// Blank lines and "#" lines are skipped; "export " before a pair is dropped; the value loses one
// enclosing pair of matching quotes and nothing else is interpreted. A later key wins. A pair
// holding a NUL character is skipped: an environment entry cannot carry it.
RuntimeEnv parse_runtime_env(std::string_view text);

RuntimeEnv load_runtime_env(const std::filesystem::path& path);

}  // namespace quenzar::daemon
