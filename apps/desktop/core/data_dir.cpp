// The data directory (QUENZAR_DATA_DIR, else ~/.quenzar) and the verbose flag, which is read once
// per process.
#include "apps/desktop/core/data_dir.hpp"

#include "platform/base/text.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace quenzar::core {

// Derives settings from environment variables: data_dir looks them up afresh at each call, whereas
// verbose_logging keeps its first answer for the life of the process.
std::filesystem::path data_dir() {
  if (auto v = base::env_text("QUENZAR_DATA_DIR")) {
    auto trimmed = base::trim_unicode_whitespace(*v);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  // An empty HOME gives the relative ".quenzar" too, since appending to an empty path adds no
  // separator.
  if (auto home = base::env_text("HOME")) return std::filesystem::path(*home) / ".quenzar";
  return std::filesystem::path(".quenzar");
}

namespace {
bool read_verbose_flag() {
  auto v = base::env_text("QUENZAR_LOG_VERBOSE");
  if (!v) return false;
  if (*v == "1") return true;
  std::string lower = *v;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return base::ascii_lower(static_cast<char>(c)); });
  return lower == "true";
}
}  // namespace

bool verbose_logging() {
  static std::once_flag once;
  static bool flag = false;
  // Concurrent first callers wait here until the flag is stored, so the plain read below needs no
  // lock.
  std::call_once(once, [] { flag = read_verbose_flag(); });
  return flag;
}

}  // namespace quenzar::core
