// Glob patterns as tables: anchored, case-sensitive matches of each syntax, and malformed patterns.
#include "platform/webview/glob.hpp"

#include <gtest/gtest.h>

namespace quenzar::fw {
namespace {

TEST(Glob, MatchesAnchoredAndCaseSensitive) {
  struct Case {
    const char* pattern;
    GlobSyntax syntax;
    const char* text;
    bool match;
  };
  constexpr auto T = GlobSyntax::Text;
  constexpr auto P = GlobSyntax::Path;
  const Case cases[] = {
      // labels: plain text only ever matches itself
      {"main", T, "main", true},
      {"main", T, "Main", false},
      {"main", T, "main2", false},
      {"main", T, "xmain", false},
      {"", T, "", true},
      {"", T, "a", false},
      // URLs: "*" spans "/" and the query
      {"https://*", T, "https://h.example/a/b?c=d", true},
      {"https://*", T, "http://h.example/", false},
      {"https://*", T, "HTTPS://h.example/", false},
      {"https://h.example/*", T, "https://h.example/", true},
      {"https://h.example/*", T, "https://h.example.evil/", false},
      {"https://h.example/*", T, "https://h.example", false},
      {"https://a.example/oauth/authorize*", T, "https://a.example/oauth/authorize?redirect=https://x/y", true},
      {"https://a.example/oauth/authorize*", T, "https://a.example/oauth/other", false},
      {"mailto:*", T, "mailto:", true},
      {"*a*b*", T, "xxaxxbxx", true},
      {"*a*b*", T, "xxbxxaxx", false},
      {"a*a*a*a*b", T, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      // "?" and "[" are plain characters: an exact settings URI stays exact
      {"x:pane.extension?id=com.q", T, "x:pane.extension?id=com.q", true},
      {"x:pane.extension?id=com.q", T, "x:pane.extensionXid=com.q", false},
      {"[ab]", T, "a", false},
      {"[ab]", T, "[ab]", true},
      // paths: "*" stays within one name, "**" spans any number of names
      {"*", P, "a.txt", true},
      {"*", P, ".hidden", true},
      {"*", P, "a/b", false},
      {"**", P, "a/b/c", true},
      {"**/*", P, "a", true},
      {"**/*", P, "a/b/c.txt", true},
      {"**/*.log", P, "x/y/z.log", true},
      {"**/*.log", P, "x/y/z.txt", false},
      {"a/**/b", P, "a/b", true},
      {"a/**/b", P, "a/x/y/b", true},
      {"a/**/b", P, "a/x/y/c", false},
      {"a/*/b", P, "a/x/y/b", false},
      {"/home/*/Downloads/**", P, "/home/u/Downloads/f", true},
      {"/home/*/Downloads/**", P, "/home/u/Documents/f", false},
  };
  for (const Case& c : cases) {
    const auto glob = GlobPattern::compile(c.pattern, c.syntax);
    ASSERT_TRUE(glob.has_value()) << c.pattern;
    EXPECT_EQ(glob->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(Glob, RefusesMalformedPatterns) {
  EXPECT_FALSE(GlobPattern::compile(std::string("a\0b", 3)).has_value());
  EXPECT_FALSE(GlobPattern::compile("a/x**/b", GlobSyntax::Path).has_value());
  EXPECT_FALSE(GlobPattern::compile("a/***", GlobSyntax::Path).has_value());
  // In text a run of stars is one star.
  EXPECT_TRUE(GlobPattern::compile("a***", GlobSyntax::Text)->matches("a/b"));
}

}  // namespace
}  // namespace quenzar::fw
