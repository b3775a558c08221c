// Quotes one word for a desktop entry's Exec= value, refusing line breaks, % and control
// characters.
#include "platform/base/desktop_exec.hpp"

namespace quenzar::base {

namespace {
// The reserved characters of an Exec line.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

bool is_control(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }
}  // namespace

Result<std::string> desktop_exec_word(std::string_view word, bool always_quote) {
  if (word.find_first_of("\r\n") != std::string_view::npos) return Error("the path holds a line break");
  // The launcher checks that the program exists with the Exec text as written, where a literal %
  // must be %%, and expands %% only when it starts it: no form names such a path for both.
  if (word.find('%') != std::string_view::npos)
    return Error("the path holds a % sign, which a desktop entry cannot name");
  for (char c : word)
    if (is_control(c)) return Error("the path holds a control character, which a desktop entry cannot hold");
  if (!always_quote && !word.empty() && word.find_first_of(kReserved) == std::string_view::npos)
    return std::string(word);
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '$' || c == '`') quoted += "\\\\";
    if (c == '\\') {
      quoted += "\\\\\\\\";
      continue;
    }
    // The key file's own escape: a literal tab is no valid character of a value.
    if (c == '\t') {
      quoted += "\\t";
      continue;
    }
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace quenzar::base
