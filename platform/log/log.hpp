#pragma once
// Process-wide log. Every record carries a target: the module path that wrote it
// ("quenzar_hud_lib::audio::pipeline", "webview", ...). Where records go and which levels
// pass per target is configured once by the shell; until then records go to standard error.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenzar::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// The most specific configured prefix of a target decides its level: "a::b" matches the
// prefixes "a::b" and "a", never "a::bc" or "a:".
struct TargetLevel {
  std::string target;
  Level level;
};

// One file per target name ("hud" -> hud.log) in `dir`. A file that would grow past `max_bytes`
// is renamed to <name>_<YYYY-MM-DD>_<HH-MM-SS>.log first; `keep` files of the name remain,
// the current one included.
struct FileOutput {
  std::filesystem::path dir;
  std::string name = "hud";
  std::uint64_t max_bytes = 10ull * 1024 * 1024;
  std::size_t keep = 3;
};

struct Config {
  Level default_level = Level::Warn;
  std::vector<TargetLevel> targets;
  FileOutput file;
};

// Switches the log to its file. On failure (the directory or file cannot be made) the log keeps
// writing to standard error and the error's text is returned.
std::optional<std::string> configure(Config config);

// The level that passes for `target` under `config`.
Level level_for(const Config& config, std::string_view target);

// One line as the file holds it, without the final line feed: [date][time][LEVEL][target] message,
// with line breaks in target or message written as \n and \r.
std::string format_line(std::string_view date, std::string_view time, Level level, std::string_view target,
                        std::string_view message);

// True when a record of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes one record. Line breaks in the message never start a new record.
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void at(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  at(Level::Error, t, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  at(Level::Warn, t, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  at(Level::Info, t, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  at(Level::Debug, t, f, std::forward<A>(a)...);
}
template <class... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  at(Level::Trace, t, f, std::forward<A>(a)...);
}

}  // namespace quenzar::log
