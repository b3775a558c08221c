#pragma once
// Process-wide log. Every record carries a target: the module path that wrote it
// ("quenzar_hud_lib::audio::pipeline", "webview", ...). Where records go and which levels
// pass per target is configured once by the shell; until then records go to standard error.
#include <fmt/format.h>

#include <string_view>

namespace quenzar::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// True when a record of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes one record. Line breaks in the message never start a new record.
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void at(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) { at(Level::Error, t, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) { at(Level::Warn, t, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) { at(Level::Info, t, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) { at(Level::Debug, t, f, std::forward<A>(a)...); }
template <class... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) { at(Level::Trace, t, f, std::forward<A>(a)...); }

}  // namespace quenzar::log
