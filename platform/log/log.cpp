// The process-wide log state: the configured level per target prefix (the longest match wins), the
// record line with its line breaks escaped, and writing it to the file or to standard error.
#include "platform/log/log.hpp"

#include "platform/log/file_sink.hpp"

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace quenzar::log {

namespace {

constexpr const char* kNames[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

struct State {
  std::mutex mutex;
  bool configured = false;  // false: records go to standard error
  Config config;
  FileSink sink;
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log while the process ends
  return *s;
}

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
}

bool matches(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

Level level_for(const Config& config, std::string_view target) {
  Level level = config.default_level;
  std::size_t best = 0;
  bool found = false;
  for (const auto& t : config.targets) {
    if (matches(target, t.target) && (!found || t.target.size() > best)) {
      level = t.level;
      best = t.target.size();
      found = true;
    }
  }
  return level;
}

std::string format_line(std::string_view date, std::string_view time, Level level, std::string_view target,
                        std::string_view message) {
  std::string line;
  line.reserve(date.size() + time.size() + target.size() + message.size() + 16);
  line += '[';
  line += date;
  line += "][";
  line += time;
  line += "][";
  line += kNames[static_cast<int>(level)];
  line += "][";
  append_escaped(line, target);
  line += "] ";
  append_escaped(line, message);
  return line;
}

std::optional<std::string> configure(Config config) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  FileSink sink;
  if (auto err = open_sink(sink, config.file)) return err;
  close_sink(s.sink);
  s.sink = sink;
  s.config = std::move(config);
  s.configured = true;
  return std::nullopt;
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.configured) return level <= Level::Info;
  return level <= level_for(s.config, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char date[16], time[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  std::strftime(time, sizeof time, "%H:%M:%S", &tm);
  std::string line = format_line(date, time, level, target, message);

  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.configured) {
    // Before the log file exists (a failed start, an early warning) the record must still leave a trace.
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    return;
  }
  append_line(s.sink, line, now);
}

}  // namespace quenzar::log
