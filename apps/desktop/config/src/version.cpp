// A strict semantic-version parser: no leading zeros, no empty identifiers, numbers that fit.
#include "apps/desktop/config/version.hpp"
#include "platform/base/text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quenzar::config {
namespace {

// Parses text such as "10.20.30-rc.1+b.5" into a version, or returns nothing if a part is
// malformed. parse_semver cuts from the right: first the build, then the pre-release, then the
// three numbers that are left. numeric_part checks the numbers and valid_identifiers the dotted
// lists.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint64_t> numeric_part(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits alone aren't enough: a value beyond 64 bits is reported through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool valid_identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  // The bound includes s.size(), so a list ending in a dot, such as "rc.", gets one more pass with
  // an empty identifier and fails.
  while (start <= s.size()) {
    const std::size_t dot = std::min(s.find('.', start), s.size());
    const std::string_view id = s.substr(start, dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!base::ascii_alnum(c) && c != '-') return false;
    }
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build goes first because it may contain a dash: in "1.0.0+a-b" that dash must not start a
  // pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre_release)) return std::nullopt;
    core = core.substr(0, dash);
  }
  const auto d1 = core.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const auto major = numeric_part(core.substr(0, d1));
  const auto minor = numeric_part(core.substr(d1 + 1, d2 - d1 - 1));
  const auto patch = numeric_part(core.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

}  // namespace quenzar::config
