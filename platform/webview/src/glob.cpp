// Glob matching where a star spans any run of characters, or of whole path names for path
// patterns, and the compiled pattern.
#include "platform/webview/glob.hpp"

#include <vector>

namespace quenzar::fw {

namespace {

// Wildcard match where each pattern element is either a star (any run of elements, none
// included) or matches exactly one element through `same`. Backtracking only to the last star
// keeps this linear in practice and O(n*m) at worst, whatever the pattern.
template <class P, class T, class IsStar, class Same>
bool star_match(const P& pattern, const T& text, IsStar is_star, Same same) {
  std::size_t p = 0, t = 0;
  std::size_t star = pattern.size(), mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && is_star(pattern[p])) {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && same(pattern[p], text[t])) {
      ++p;
      ++t;
    } else if (star != pattern.size()) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && is_star(pattern[p])) ++p;
  return p == pattern.size();
}

bool text_match(std::string_view pattern, std::string_view text) {
  return star_match(
      pattern, text, [](char c) { return c == '*'; }, [](char a, char b) { return a == b; });
}

std::vector<std::string_view> split_names(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find('/', start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool path_match(std::string_view pattern, std::string_view text) {
  const auto names = split_names(pattern);
  const auto parts = split_names(text);
  return star_match(
      names, parts, [](std::string_view n) { return n == "**"; },
      [](std::string_view n, std::string_view part) { return text_match(n, part); });
}

}  // namespace

std::optional<GlobPattern> GlobPattern::compile(std::string pattern, GlobSyntax syntax) {
  if (pattern.find('\0') != std::string::npos) return std::nullopt;
  if (syntax == GlobSyntax::Path) {
    for (std::string_view name : split_names(pattern)) {
      if (name.find("**") != std::string_view::npos && name != "**") return std::nullopt;
    }
  }
  const bool literal = pattern.find('*') == std::string::npos;
  return GlobPattern(std::move(pattern), syntax, literal);
}

bool GlobPattern::matches(std::string_view text) const {
  if (literal_) return text == pattern_;
  return syntax_ == GlobSyntax::Text ? text_match(pattern_, text) : path_match(pattern_, text);
}

}  // namespace quenzar::fw
