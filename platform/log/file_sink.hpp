#pragma once
// The log's file: appends whole lines and rotates before a line would take it past its limit.
#include "platform/log/log.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::log {

struct FileSink {
  FileOutput output;
  int fd = -1;
  std::uint64_t size = 0;
};

// Opens (creating the directory) <dir>/<name>.log for appending; rotates at once when it is
// already past its limit. Returns the error text on failure.
std::optional<std::string> open_sink(FileSink& sink, FileOutput output);
void close_sink(FileSink& sink);

// Appends one line (with its final line feed), rotating first when needed. `now` names the
// rotated file.
void append_line(FileSink& sink, std::string_view line, std::time_t now);

// <name>_<YYYY-MM-DD>_<HH-MM-SS>.log in local time.
std::string rotated_name(std::string_view name, std::time_t when);

}  // namespace quenzar::log
