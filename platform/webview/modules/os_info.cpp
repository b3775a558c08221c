// The BCP 47 tag of a POSIX locale (and the environment's locale), VERSION_ID from os-release text,
// and the common name of a machine architecture.
#include "platform/webview/modules/os_info.hpp"

#include "platform/base/text.hpp"

#include <cstdlib>

namespace quenzar::fw::modules {

namespace {

// Pure text conversions behind the OS-information commands, apart from environment_locale, which
// reads environment variables. Each cuts its input down step by step and gives nothing when a
// piece has the wrong shape, except arch_name, which passes unknown names through. The character
// tests are plain ASCII ranges, so the process locale cannot change a result.
bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return !s.empty();
}
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<std::string> locale_tag(std::string_view name) {
  // Drops encoding and modifier; without either, find_first_of gives npos and the whole name
  // stays.
  name = name.substr(0, name.find_first_of(".@"));
  const auto underscore = name.find('_');
  const std::string_view language = name.substr(0, underscore);
  if (language.size() < 2 || language.size() > 3 || !all_of(language, is_lower)) return std::nullopt;
  if (underscore == std::string_view::npos) return std::string(language);
  const std::string_view region = name.substr(underscore + 1);
  // Digits are allowed for numeric regions: "es_419" becomes "es-419".
  if (region.size() < 2 || region.size() > 3 || !all_of(region, is_alnum)) return std::nullopt;
  return std::string(language) + "-" + std::string(region);
}

std::optional<std::string> environment_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // The first non-empty variable decides even if it yields no tag: LC_ALL=C gives nothing
    // although LANG is de_DE.
    if (value && *value) return locale_tag(value);
  }
  return std::nullopt;
}

std::optional<std::string> os_release_version(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    // A last line without a newline ends at the text's end.
    const auto end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("VERSION_ID=")) continue;
    line.remove_prefix(11);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // The length check keeps a lone quote from counting as a pair.
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
      line = line.substr(1, line.size() - 2);
    if (line.empty() || !base::is_valid_utf8(line)) return std::nullopt;
    return std::string(line);
  }
  return std::nullopt;
}

std::string arch_name(std::string_view machine) {
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "x86";
  if (machine == "amd64") return "x86_64";
  if (machine == "arm64") return "aarch64";
  // Covers names such as "armv7l"; "aarch64" passes through below.
  if (machine.starts_with("armv")) return "arm";
  return std::string(machine);
}

}  // namespace quenzar::fw::modules
