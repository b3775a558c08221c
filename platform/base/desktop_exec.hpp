#pragma once
// One word of a desktop entry's Exec= value, written so that GLib's key-file and shell parsers
// read back exactly the original text and desktop-file-validate accepts it. Errors: a word that no
// entry can carry is refused: a line break (it would end the Exec= line and let the rest pose as
// further keys), a % (GLib looks the program up with %% unexpanded) or another control character
// (no valid value holds one, and the key file has no escape for it). Threading: none (pure).
#include "platform/base/result.hpp"

#include <string>
#include <string_view>

namespace quenzar::base {

// Quoted by the desktop entry rules when the word holds a reserved character or is empty (always
// when `always_quote`): in double quotes, ", $ and ` take a backslash and a backslash becomes
// two, and each of those backslashes is doubled again by the key file's own string escaping; a
// tab is written as the key file's escape \t.
Result<std::string> desktop_exec_word(std::string_view word, bool always_quote = false);

}  // namespace quenzar::base
