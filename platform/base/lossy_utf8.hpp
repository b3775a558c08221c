#pragma once
// Text from outside (paths, names) made fit for JSON: every ill-formed UTF-8 sequence becomes
// one U+FFFD, as the Unicode standard's "maximal subpart" practice counts them. Never fails.
#include <string>
#include <string_view>

namespace quenzar::base {

std::string to_utf8_lossy(std::string_view bytes);

}  // namespace quenzar::base
