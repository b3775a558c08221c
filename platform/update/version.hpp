#pragma once
// Release versions in the major.minor.patch form with optional pre-release and build parts, and
// their order (build parts do not count). Errors: an unparsable text gives no value.
// Threading: pure functions.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenzar::update {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::string text;                      // as written, build part included
};

std::optional<Version> parse_version(std::string_view text);

std::strong_ordering compare_versions(const Version& a, const Version& b);

// Which offered releases an updater accepts, given the running one.
using AcceptRelease = bool (*)(const Version& offered, const Version& current);
// An update proper: only a newer release.
bool accept_newer(const Version& offered, const Version& current);
// A repair: a fresh copy of the running release or a newer one, never an older one.
bool accept_same_or_newer(const Version& offered, const Version& current);

}  // namespace quenzar::update
