#pragma once
// Anchored, case-sensitive glob patterns over window labels, URLs and paths, compiled once.
// Errors: compile() answers nothing for a malformed pattern; matching never fails.
// Threading: a compiled pattern is immutable and may be shared between threads.
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::fw {

// Text: "*" matches any run of characters, "/" included (so "https://*" covers every page of
// every host and "/oauth/authorize*" any query). Labels and URL values use it.
// Path: "*" matches within one name and never crosses "/"; "**" standing as a whole name
// matches any number of names ("a/**/b" matches "a/b" and "a/x/y/b"). Path values use it.
// Every other character, "?" and "[" included, stands for itself.
enum class GlobSyntax { Text, Path };

class GlobPattern {
 public:
  // Nothing for a pattern holding NUL, or (Path) a "**" that shares its name with other text.
  static std::optional<GlobPattern> compile(std::string pattern, GlobSyntax syntax = GlobSyntax::Text);

  bool matches(std::string_view text) const;
  const std::string& text() const { return pattern_; }
  GlobSyntax syntax() const { return syntax_; }

  friend bool operator==(const GlobPattern& a, const GlobPattern& b) {
    return a.pattern_ == b.pattern_ && a.syntax_ == b.syntax_;
  }

 private:
  GlobPattern(std::string pattern, GlobSyntax syntax, bool literal)
      : pattern_(std::move(pattern)), syntax_(syntax), literal_(literal) {}
  std::string pattern_;
  GlobSyntax syntax_;
  bool literal_;  // no wildcard: a plain comparison decides
};

}  // namespace quenzar::fw
