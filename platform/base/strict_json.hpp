#pragma once
// JSON parsing that refuses an object naming a key twice. The library's parser keeps the last of
// two equal keys without a word, which would let a second `kind`, `level` or `auth_token` slip past.
// Also the nesting of a text, measured before anything parses it.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::base {

enum class DuplicateKeys {
  Everywhere,    // any object at any depth
  TopLevelOnly,  // only the members of the outermost object; nested values may hold anything
};

struct StrictJson {
  std::optional<nlohmann::json> value;
  std::string error;  // "duplicate field `<key>`", or the parser's own message
  // A repeated key: the key, and the member of the outermost object it lies under (the key
  // itself when it repeats in the outermost object; empty when the outermost value is no object).
  std::optional<std::string> duplicate;
  std::string duplicate_member;
};

// How deep outside text (a call's body, a store's file) may nest arrays and objects: the library
// recurses when it copies, compares or writes a value out, and a deeper one would exhaust a
// thread's stack.
inline constexpr std::size_t kMaxJsonNesting = 512;
// The deepest nesting of arrays and objects in `text` as JSON reads it (brackets inside strings do
// not count); for any text, valid or not, without recursion. It may exceed that of the value a
// lenient parser reads: a key given twice keeps one value, and what the others held still counts.
std::size_t json_text_nesting(std::string_view text);

StrictJson parse_json_rejecting_duplicates(std::string_view text, DuplicateKeys scope = DuplicateKeys::Everywhere);

}  // namespace quenzar::base
