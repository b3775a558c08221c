// The stored window state: any file content decodes without an exception; every entry kept has a
// positive size and every number exactly as the file wrote it (nothing wraps or is cut short);
// overlays are never kept; and what is kept writes out and reads back the same.
#include "fuzz/check.hpp"

#include "apps/desktop/integration/window_state.hpp"

namespace {

using json = nlohmann::json;
using namespace quenzar::integration;

bool same_number(const json& source, std::int32_t decoded) {
  // The library stores non-negative literals as unsigned. Without the sign test, a decoded -1
  // would cast to 18446744073709551615 and match that number in a file.
  if (source.is_number_unsigned())
    return decoded >= 0 && source.get<std::uint64_t>() == static_cast<std::uint64_t>(decoded);
  return source.is_number_integer() && source.get<std::int64_t>() == decoded;
}

// An absent key must have given the default; a key that is present must be a boolean, so null or 1
// fails.
bool same_flag(const json& entry, const char* key, bool decoded, bool default_value) {
  const auto it = entry.find(key);
  return it == entry.end() ? decoded == default_value : it->is_boolean() && it->get<bool>() == decoded;
}

bool same_states(const WindowStates& a, const WindowStates& b) {
  // With equal sizes, looking up the labels of `a` in `b` is enough to find extra ones in `b`.
  if (a.size() != b.size()) return false;
  for (const auto& [label, s] : a) {
    const auto it = b.find(label);
    if (it == b.end()) return false;
    const auto& t = it->second;
    if (s.width != t.width || s.height != t.height || s.x != t.x || s.y != t.y || s.maximized != t.maximized ||
        s.visible != t.visible || s.decorated != t.decorated || s.fullscreen != t.fullscreen)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quenzar::fuzz::as_text(data, size);
  const WindowStates states = decode_window_states(text);
  // Text that is not JSON gives a discarded value here instead of throwing; it is no object, so
  // any entry kept from it fails below.
  const json file = json::parse(text.begin(), text.end(), nullptr, false);
  for (const auto& [label, s] : states) {
    FUZZ_CHECK(window_state_tracked(label), "the overlay {} was kept", label);
    FUZZ_CHECK(s.width > 0 && s.height > 0, "{} kept with size {}x{}", label, s.width, s.height);
    FUZZ_CHECK(file.is_object() && file.contains(label), "{} is not in the file", label);
    const json& entry = file.at(label);
    // A missing member becomes null, which same_number refuses, so a kept entry must have all four
    // numbers.
    const auto member = [&](const char* key) {
      return entry.is_object() && entry.contains(key) ? entry.at(key) : json();
    };
    FUZZ_CHECK(same_number(member("width"), s.width) && same_number(member("height"), s.height) &&
                   same_number(member("x"), s.x) && same_number(member("y"), s.y),
               "{} read as {}x{} at {},{} from {}", label, s.width, s.height, s.x, s.y, entry.dump());
    // The last argument is the value expected when the file omits the flag.
    FUZZ_CHECK(same_flag(entry, "maximized", s.maximized, false) && same_flag(entry, "visible", s.visible, true) &&
                   same_flag(entry, "decorated", s.decorated, true) &&
                   same_flag(entry, "fullscreen", s.fullscreen, false),
               "{} flags read wrongly from {}", label, entry.dump());
  }
  // This runs for an empty set of states too.
  FUZZ_CHECK(same_states(decode_window_states(encode_window_states(states)), states),
             "the kept states do not read back");
  return 0;
}
