#pragma once
// JSON parsing that refuses an object key given twice (the default parser keeps the last one
// silently, which would let a second `kind` or `auth_token` slip past).
#include "error.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace quenzar::audio {

// On a repeated key: the error "duplicate field `<key>`". Other errors: the parser's message.
Result<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace quenzar::audio
