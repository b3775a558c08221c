// Parses release versions strictly and orders them with pre-release identifiers compared the
// semantic-versioning way.
#include "platform/update/version.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace quenzar::update {

namespace {

// An empty string does not count as digits, so callers need no separate test for it.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-].
std::optional<std::vector<std::string>> identifiers(std::string_view s) {
  // "rc.1" gives {"rc", "1"}. After a trailing dot the rest is empty, so "rc." is refused by the
  // same test as "a..b".
  std::vector<std::string> out;
  while (true) {
    auto dot = s.find('.');
    auto id = s.substr(0, dot);
    if (id.empty() || !std::all_of(id.begin(), id.end(), identifier_char)) return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::optional<std::uint64_t> number(std::string_view s) {
  // A lone "0" is valid but "01" is not. Digits beyond 64 bits, such as 99999999999999999999, make
  // from_chars report an error and are refused rather than wrapped.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  v.text = std::string(text);
  auto core = text;
  // The '+' is cut off first because build metadata may itself contain '-'. It is checked for form
  // and then survives only in text, so it has no effect on ordering.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    if (!identifiers(core.substr(plus + 1))) return std::nullopt;
    core = core.substr(0, plus);
  }
  // Only the first '-' separates: "1.0.0-x-y.z" gives the identifiers "x-y" and "z".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(core.substr(dash + 1));
    if (!pre) return std::nullopt;
    for (const auto& id : *pre)
      if (all_digits(id) && !number(id)) return std::nullopt;  // numeric identifiers have no leading zeros
    v.pre_release = std::move(*pre);
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A pre-release comes before its release.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // The first differing identifier decides. If one list is a prefix of the other, the shorter
  // sorts first, so alpha comes before alpha.1.
  for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
    const auto &x = a.pre_release[i], &y = b.pre_release[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn) {
      // Comparing lengths first gives numeric order without conversion: "11" beats "2" because it
      // has two digits.
      c = x.size() != y.size() ? x.size() <=> y.size() : x <=> y;  // no leading zeros: longer is larger
    } else if (xn != yn) {
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;  // numbers sort first
    } else {
      c = x <=> y;
    }
    if (c != 0) return c;
  }
  return a.pre_release.size() <=> b.pre_release.size();
}

bool accept_newer(const Version& offered, const Version& current) { return compare_versions(offered, current) > 0; }

// Equality ignores build metadata, so 1.2.0+rebuild is accepted over 1.2.0 here but not by
// accept_newer.
bool accept_same_or_newer(const Version& offered, const Version& current) {
  return compare_versions(offered, current) >= 0;
}

}  // namespace quenzar::update
