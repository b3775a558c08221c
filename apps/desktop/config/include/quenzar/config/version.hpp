#pragma once
// Semantic versions and URLs of the built-in configuration, parsed when the record is built.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::config {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none
};

// "MAJOR.MINOR.PATCH[-pre][+build]" with no leading zeros; nothing for anything else.
std::optional<SemVer> parse_semver(std::string_view text);

struct Url {
  std::string text;  // as written, trailing "/" kept
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // "/" when the URL has an authority and no path
};

// Absolute "scheme://host[:port][/path]" URLs only.
std::optional<Url> parse_url(std::string_view text);

}  // namespace quenzar::config
