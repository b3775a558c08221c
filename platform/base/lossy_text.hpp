#pragma once
// Text from bytes that other programs wrote (process names, window titles): invalid UTF-8 is
// replaced rather than refused, and Latin-1 properties are widened. Pure functions, any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace quenzar::base {

// Valid sequences are kept; each maximal ill-formed subpart becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// One character per byte (ISO 8859-1), written as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// Byte offset of the first Unicode white-space character of valid UTF-8 text, or npos.
std::size_t find_unicode_white_space(std::string_view text);

}  // namespace quenzar::base
