// The crash dump directory: under XDG_CACHE_HOME, else ~/.cache, else XDG_RUNTIME_DIR.
#include "platform/crash/private_dir.hpp"

#include <cstdlib>

namespace quenzar::crash {

namespace {

// Chooses the directory from environment variables alone: an unset, empty or relative value counts
// as missing, so the next choice is tried, and nullopt comes back when none is left.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace

std::optional<std::filesystem::path> crash_dump_dir() {
  std::optional<std::filesystem::path> base = absolute_env("XDG_CACHE_HOME");
  if (!base)
    if (auto home = absolute_env("HOME")) base = *home / ".cache";
  if (!base) base = absolute_env("XDG_RUNTIME_DIR");
  if (!base) return std::nullopt;
  // Only builds the path; nothing is created or checked on disk here.
  return *base / "quenzar-hud" / "Crashes";
}

}  // namespace quenzar::crash
