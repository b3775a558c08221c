#pragma once
// Start-up pruning of the log directory: meeting logs, recordings and rotated hud logs that were
// last modified more than seven days ago. Only directory entries themselves are removed (a link,
// never what it points to; never a directory). Errors never stop it: an unlistable directory
// ends it silently, a failed removal is logged at WARN. Threading: any thread; it touches the disk.
#include <chrono>
#include <filesystem>
#include <string_view>

namespace quenzar::audio {

inline constexpr std::chrono::seconds kArtifactMaxAge{7 * 24 * 60 * 60};

// meeting-*.log, meeting-*.wav and hud_*.log (exact case; the extension after the last dot).
bool is_prune_candidate(std::string_view name);

void prune_meeting_artifacts(const std::filesystem::path& dir,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quenzar::audio
