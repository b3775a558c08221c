// Start-up pruning of week-old meeting logs, recordings and rotated logs from the log directory.
#include "apps/desktop/audio/prune.hpp"

#include "apps/desktop/audio/os_error.hpp"
#include "platform/base/text.hpp"
#include "platform/log/log.hpp"

#include <cerrno>
#include <memory>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenzar::audio {

namespace {

constexpr std::string_view kLogTarget = "quenzar_hud_lib::audio::meeting_log";

// The text after the last dot; none for a name whose only dot leads it.
std::string_view extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::chrono::system_clock::time_point modified(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

bool is_prune_candidate(std::string_view name) {
  const auto ext = extension(name);
  if (name.starts_with("meeting-")) return ext == "log" || ext == "wav";
  if (name.starts_with("hud_")) return ext == "log";
  return false;
}

void prune_meeting_artifacts(const std::filesystem::path& dir, std::chrono::system_clock::time_point now) {
  const auto cutoff = now - kArtifactMaxAge;
  // Everything below goes through the directory's descriptor: the names it lists are the names
  // that are examined and removed, wherever the path leads meanwhile.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), ::closedir);
  if (!listing) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (!base::is_valid_utf8(name) || !is_prune_candidate(name)) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (modified(st) >= cutoff) continue;
    // unlink, not remove: a directory with a candidate's name fails here rather than going.
    if (::unlinkat(fd, entry->d_name, 0) != 0)
      log::warn(kLogTarget, "[meeting_log] failed to prune stale debug artifact {}: {}", name, os_error_text(errno));
  }
}

}  // namespace quenzar::audio
