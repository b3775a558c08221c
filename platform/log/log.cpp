#include "quenzar/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace quenzar::log {

namespace {
std::mutex g_mutex;
constexpr const char* kNames[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
}  // namespace

bool enabled(Level level, std::string_view) { return level <= Level::Info; }

void write(Level level, std::string_view target, std::string_view message) {
  std::string line;
  line.reserve(message.size() + target.size() + 16);
  for (char c : message) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line += c;
  }
  std::lock_guard lock(g_mutex);
  std::fprintf(stderr, "[%s][%.*s] %s\n", kNames[static_cast<int>(level)], static_cast<int>(target.size()),
               target.data(), line.c_str());
}

}  // namespace quenzar::log
