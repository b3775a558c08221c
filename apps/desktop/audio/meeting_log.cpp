// The meeting log: a per-capture text file of elapsed-time lines whose write errors never reach the capture.
#include "apps/desktop/audio/meeting_log.hpp"
#include "platform/base/gcc_false_warnings.hpp"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>

namespace quenzar::audio {

std::string local_time(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // strftime returns 0 when the result needs more than 64 bytes with its terminator, and the
  // buffer is then unspecified; building from `n` gives an empty string instead.
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

Result<MeetingLog> open_meeting_log(const std::string& dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows when the file is created
  // The name stops at the minute, so two captures opened within one minute ask for the same name
  // and the path kept below may differ from it.
  std::string name = "meeting-" + local_time(now, "%m-%d-%H-%M") + ".log";
  auto created = create_free_file((std::filesystem::path(dir) / name).string());
  if (!created) return Error("create meeting log: " + created.error().full());
  // Elapsed times count from a steady clock, so a change of the wall clock during the capture
  // doesn't shift them.
  return MeetingLog{std::move(created->file), std::move(created->path), std::chrono::steady_clock::now()};
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  using namespace std::chrono;
  // A line dated before the opening shows as zero; a negative count would put minus signs into the
  // fields.
  if (elapsed.count() < 0) elapsed = nanoseconds(0);
  auto total_s = duration_cast<seconds>(elapsed).count();
  auto ms = (elapsed.count() % 1000000000) / 1000000;
  // 3,723,045 ms gives +01:02:03.045, and 90,000 s gives +25:00:00.000.
  return fmt::format("+{:02}:{:02}:{:02}.{:03}", total_s / 3600, (total_s / 60) % 60, total_s % 60, ms);
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\v' || c == '\f') {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += "\\u{85}";
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u{2028}" : "\\u{2029}";
      // Skips the two continuation bytes; the loop's own step passes the lead byte.
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

namespace {
void put(MeetingLog& log, const std::string& line) {
  if (!log.file) return;
  // The result is ignored, so a full disk loses log text without disturbing the caller.
  std::fwrite(line.data(), 1, line.size(), log.file.get());
}
}  // namespace

void meeting_log_line_at(MeetingLog& log, std::string_view text, std::chrono::nanoseconds elapsed) {
  QUENZAR_GCC_FALSE_RESTRICT_BEGIN
  put(log, "[" + format_elapsed(elapsed) + "] " + one_line(text) + "\n");
  QUENZAR_GCC_FALSE_WARNING_END
}

void meeting_log_line(MeetingLog& log, std::string_view text) {
  meeting_log_line_at(log, text, std::chrono::steady_clock::now() - log.opened_at);
}

// Carries no elapsed time, but line breaks are still escaped.
void write_raw_line(MeetingLog& log, std::string_view text) { put(log, one_line(text) + "\n"); }

void flush_meeting_log(MeetingLog& log) {
  if (log.file) std::fflush(log.file.get());
}

}  // namespace quenzar::audio
