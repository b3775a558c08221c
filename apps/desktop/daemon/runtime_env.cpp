// Parses the daemon's runtime environment file: KEY=VALUE lines, values optionally quoted.
#include "apps/desktop/daemon/runtime_env.hpp"

#include "platform/base/text.hpp"

#include <fstream>
#include <sstream>

namespace quenzar::daemon {

namespace {

// Drops one enclosing pair of matching quotes. The size test keeps a lone quote, which is its own
// first and last character, as it is: `"` stays `"` and `""` becomes empty.
std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

RuntimeEnv parse_runtime_env(std::string_view text) {
  RuntimeEnv out;
  // One invalid byte drops the whole file, so a half-garbled file never gives some of its pairs.
  if (!base::is_valid_utf8(text)) return out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // With no newline left, start goes one past the size and ends the loop. A text ending in a
    // newline gives one more, empty line, which is skipped.
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_unicode_whitespace(line);
    if (line.empty() || line.front() == '#') continue;
    // The prefix includes its blank, so "exportC=3" keeps exportC as its key.
    if (line.starts_with("export ")) line = base::trim_unicode_whitespace(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = base::trim_unicode_whitespace(line.substr(0, eq));
    std::string_view value = unquote(base::trim_unicode_whitespace(line.substr(eq + 1)));
    if (key.empty() || key.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) continue;
    out[std::string(key)] = std::string(value);
  }
  return out;
}

RuntimeEnv load_runtime_env(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  return parse_runtime_env(text.str());
}

}  // namespace quenzar::daemon
