// Measures a JSON text's nesting without parsing it, and parses with a parser callback that refuses
// a key given twice in one object.
#include "platform/base/strict_json.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace quenzar::base {

std::size_t json_text_nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

StrictJson parse_json_rejecting_duplicates(std::string_view text, DuplicateKeys scope) {
  using json = nlohmann::json;
  // The library skips a leading byte-order mark without a word; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return {std::nullopt, "the text begins with a byte-order mark", {}, {}};
  std::optional<std::string> duplicate;  // the empty key is a key like any other
  std::string duplicate_member, outer_member;
  std::vector<std::set<std::string>> open_objects;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key: {
        if (depth == 1) outer_member = parsed.get<std::string>();  // a key of the outermost object
        const bool checked = scope == DuplicateKeys::Everywhere || open_objects.size() == 1;
        if (checked && !duplicate && !open_objects.back().insert(parsed.get<std::string>()).second) {
          duplicate = parsed.get<std::string>();
          duplicate_member = outer_member;
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  std::string parse_error;
  json value;
  try {
    value = json::parse(text.begin(), text.end(), watch);
  } catch (const json::exception& e) {
    // Not only parse_error: a number beyond the range of a double is the library's out_of_range.
    parse_error = e.what();
  }
  if (duplicate) return {std::nullopt, "duplicate field `" + *duplicate + "`", duplicate, std::move(duplicate_member)};
  if (!parse_error.empty()) return {std::nullopt, std::move(parse_error), {}, {}};
  return {std::move(value), {}, {}, {}};
}

}  // namespace quenzar::base
