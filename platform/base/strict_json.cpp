#include "platform/base/strict_json.hpp"

#include <optional>
#include <set>
#include <vector>

namespace quenzar::base {

StrictJson parse_json_rejecting_duplicates(std::string_view text, DuplicateKeys scope) {
  using json = nlohmann::json;
  std::optional<std::string> duplicate;  // the empty key is a key like any other
  std::vector<std::set<std::string>> open_objects;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key: {
        const bool checked = scope == DuplicateKeys::Everywhere || open_objects.size() == 1;
        if (checked && !duplicate && !open_objects.back().insert(parsed.get<std::string>()).second) {
          duplicate = parsed.get<std::string>();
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
  if (duplicate) return {std::nullopt, "duplicate field `" + *duplicate + "`"};
  if (!parse_error.empty()) return {std::nullopt, std::move(parse_error)};
  return {std::move(value), {}};
}

}  // namespace quenzar::base
