#include "platform/base/desktop_exec.hpp"

namespace quenzar::base {

namespace {
// The reserved characters of an Exec line, and every other ASCII space: the key file drops
// unquoted spaces at either end of a value.
constexpr std::string_view kReserved = " \t\n\v\f\"'\\><~|&;$*?#()`";
}  // namespace

Result<std::string> desktop_exec_word(std::string_view word, bool always_quote) {
  if (word.find_first_of("\r\n") != std::string_view::npos) return Error("the path holds a line break");
  if (!always_quote && !word.empty() && word.find_first_of(kReserved) == std::string_view::npos) {
    std::string plain;
    for (char c : word) plain += c == '%' ? "%%" : std::string(1, c);
    return plain;
  }
  std::string quoted = "\"";
  for (char c : word) {
    // The launcher expands field codes inside quotes as well: a literal % is always written twice.
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    if (c == '"' || c == '$' || c == '`') quoted += "\\\\";
    if (c == '\\') {
      quoted += "\\\\\\\\";
      continue;
    }
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace quenzar::base
