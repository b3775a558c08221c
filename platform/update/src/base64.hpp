#pragma once
// Strict standard Base64 (RFC 4648 alphabet, padded): anything else is refused, so one text has
// one meaning. Errors: nothing (an empty optional). Threading: pure functions.
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::update {

std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quenzar::update
