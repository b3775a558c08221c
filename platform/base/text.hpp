#pragma once
// Small text helpers shared by the shell: UTF-8 validity and Unicode white-space trimming.
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::base {

bool is_valid_utf8(std::string_view s);

// Removes Unicode white space (White_Space property) at both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view s);

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace quenzar::base
