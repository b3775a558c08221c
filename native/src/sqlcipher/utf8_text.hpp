#pragma once
// UTF-8 checks for text read from the database, and white-space trimming of SQL texts.
#include "frame/result.hpp"

#include <string>
#include <string_view>

namespace quenzar::addon::db {

// Whether `bytes` are valid UTF-8, else the first invalid byte sequence: "invalid utf-8 sequence of
// {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}" (indices within `bytes`).
Checked check_utf8(std::string_view bytes);

// `text` (valid UTF-8) without the characters of Unicode's White_Space property at both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace quenzar::addon::db
