#pragma once
// Semantic versions of the built-in configuration, parsed when the record is built.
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

}  // namespace quenzar::config
