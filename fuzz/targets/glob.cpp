// Glob patterns of the command policy against a plain dynamic-programming matcher written from the
// rules alone: for any pattern and text, in both syntaxes, the two answer alike; a pattern refused
// by compile() is exactly one the rules refuse.
#include "fuzz/check.hpp"

#include "platform/webview/glob.hpp"

#include <string>
#include <vector>

namespace {

using quenzar::fw::GlobPattern;
using quenzar::fw::GlobSyntax;

// "*" any run of characters (none included); everything else stands for itself.
bool text_matches(std::string_view p, std::string_view t) {
  std::vector<char> row(t.size() + 1, 0), next(t.size() + 1, 0);
  row[0] = 1;  // the empty pattern matches the empty text
  for (char c : p) {
    next.assign(t.size() + 1, 0);
    for (std::size_t j = 0; j <= t.size(); ++j) {
      if (c == '*')
        next[j] = row[j] || (j > 0 && next[j - 1]);
      else
        next[j] = j > 0 && row[j - 1] && t[j - 1] == c;
    }
    row.swap(next);
  }
  return row[t.size()];
}

std::vector<std::string_view> names(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Names match one by one with text_matches; a "**" name matches any number of names.
bool path_matches(std::string_view p, std::string_view t) {
  const auto pn = names(p), tn = names(t);
  std::vector<char> row(tn.size() + 1, 0), next(tn.size() + 1, 0);
  row[0] = 1;
  for (const auto& n : pn) {
    next.assign(tn.size() + 1, 0);
    for (std::size_t j = 0; j <= tn.size(); ++j) {
      if (n == "**")
        next[j] = row[j] || (j > 0 && next[j - 1]);
      else
        next[j] = j > 0 && row[j - 1] && text_matches(n, tn[j - 1]);
    }
    row.swap(next);
  }
  return row[tn.size()];
}

bool refused_by_rules(std::string_view p, GlobSyntax syntax) {
  if (p.find('\0') != std::string_view::npos) return true;
  if (syntax == GlobSyntax::Path)
    for (auto n : names(p))
      if (n.find("**") != std::string_view::npos && n != "**") return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // syntax ('p': path, else text), pattern, text; the text may hold NUL bytes
  const auto f = quenzar::fuzz::fields(quenzar::fuzz::as_text(data, size), 3);
  const GlobSyntax syntax = !f[0].empty() && f[0][0] == 'p' ? GlobSyntax::Path : GlobSyntax::Text;
  const auto pattern = GlobPattern::compile(std::string(f[1]), syntax);
  FUZZ_CHECK(pattern.has_value() != refused_by_rules(f[1], syntax), "compile() and the rules disagree on {:?}",
             std::string(f[1]));
  if (!pattern) return 0;
  if (f[1].size() * f[2].size() > (1u << 22)) return 0;  // keep the reference's table small
  const bool expected = syntax == GlobSyntax::Text ? text_matches(f[1], f[2]) : path_matches(f[1], f[2]);
  FUZZ_CHECK(pattern->matches(f[2]) == expected, "{:?} on {:?}: pattern says {}, the rules {}", std::string(f[1]),
             std::string(f[2]), !expected, expected);
  return 0;
}
