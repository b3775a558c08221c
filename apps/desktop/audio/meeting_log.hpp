#pragma once
// The per-capture plain-text diagnostic log: raw header/footer lines and lines prefixed with
// the time elapsed since opening. Write errors never affect the capture.
#include "apps/desktop/audio/free_file.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::audio {

struct MeetingLog {
  FilePtr file;
  std::string path;
  std::chrono::steady_clock::time_point opened_at;
};

// "meeting-<local %m-%d-%H-%M>.log" in `dir` (created with its ancestors); an existing file of
// that name is never truncated: the next free name is used.
Result<MeetingLog> open_meeting_log(const std::string& dir, std::chrono::system_clock::time_point now);

// "+HH:MM:SS.mmm" (hours not wrapped at 24).
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// Line breaks inside `text` are written as visible escapes, so one call is always one line.
std::string one_line(std::string_view text);

void meeting_log_line(MeetingLog& log, std::string_view text);
void meeting_log_line_at(MeetingLog& log, std::string_view text, std::chrono::nanoseconds elapsed);
void write_raw_line(MeetingLog& log, std::string_view text);
void flush_meeting_log(MeetingLog& log);

// Writes only when the capture has a log.
inline void log_line(std::optional<MeetingLog>& log, std::string_view text) {
  if (log) meeting_log_line(*log, text);
}

// Local time in a strftime format.
std::string local_time(std::chrono::system_clock::time_point t, const char* format);

}  // namespace quenzar::audio
