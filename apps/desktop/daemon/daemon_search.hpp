#pragma once
// Where the daemon and what it needs are looked for: its executable, its runtime environment
// file, the native-addon directory and the SQLCipher library. Each list is tried in order and
// the first candidate that exists and passes the checks wins. A candidate that another user
// could have planted (trusted_path.hpp) is refused and the search goes on; release builds accept
// only what lies inside the installation (the executable's own tree, or $APPDIR when we run from
// it), apart from the daemon's own places ~/.quenzar/bin and /usr/local/bin; the build-tree
// candidates are tried only by development builds.
// Errors: none; refusals come back as texts for the log. Threading: any thread; reads the disk.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenzar::daemon {

inline constexpr const char* kTargetTriple = "x86_64-unknown-linux-gnu";

// "quenzar-daemon-" + the target triple (+ the platform's empty executable suffix).
std::string sidecar_name();

struct SearchPlaces {
  std::optional<std::filesystem::path> exe_dir;       // the running program's own directory
  std::optional<std::filesystem::path> resource_dir;  // the framework's resource directory
  std::optional<std::filesystem::path> source_dir;    // the directory the build recorded
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> appdir;  // $APPDIR
  bool development = false;
};

struct SearchResult {
  std::optional<std::filesystem::path> found;  // the candidate as listed
  std::vector<std::string> refused;            // "<candidate>: <why>", in search order
};

// The process's own places: /proc/self/exe, the given resource directory, $HOME, $APPDIR, and the
// build's recorded directory in development builds.
SearchPlaces program_search_places(const std::optional<std::filesystem::path>& resource_dir);

// Whatever exists there: one that cannot run is still taken (its spawn fails and says why).
SearchResult find_daemon_executable(const SearchPlaces& places);
// `daemon_dir`: the directory of the found executable.
SearchResult find_runtime_env_file(const SearchPlaces& places, const std::optional<std::filesystem::path>& daemon_dir);
SearchResult find_native_dir(const SearchPlaces& places);
SearchResult find_sqlcipher_library(const SearchPlaces& places);

}  // namespace quenzar::daemon
