// The window-state file's JSON forms (a malformed or untracked window is skipped when read) and
// its atomic save.
#include "apps/desktop/integration/window_state.hpp"

#include "platform/base/atomic_file.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace quenzar::integration {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A window is taken whole or not at all: the four geometry fields are required, the flags may be
// absent, and one field of the wrong type or range drops the entry.
std::optional<WindowState> decode_one(const json& v) {
  if (!v.is_object()) return std::nullopt;
  WindowState s;
  auto int_field = [&](const char* key, std::int32_t& out) {
    auto it = v.find(key);
    // True for signed and unsigned integers but not for a number written as 1000.0, which is
    // refused rather than rounded.
    if (it == v.end() || !it->is_number_integer()) return false;
    // The library keeps non-negative integers unsigned; read as signed, those above INT64_MAX wrap.
    if (it->is_number_unsigned()) {
      const auto n = it->get<std::uint64_t>();
      // 2147483647 still passes; 2147483648 is refused instead of wrapping to a negative number in
      // the cast.
      if (n > static_cast<std::uint64_t>(INT32_MAX)) return false;
      out = static_cast<std::int32_t>(n);
      return true;
    }
    // Parsed text gets here only with negative numbers, such as an x of -30000, which is kept.
    const auto n = it->get<std::int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return false;
    out = static_cast<std::int32_t>(n);
    return true;
  };
  auto bool_field = [&](const char* key, bool& out) {
    auto it = v.find(key);
    if (it == v.end()) return true;  // flags missing from older files keep their defaults
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  // A size must be at least 1 by 1, while x and y may be negative, as on a monitor left of the
  // main one.
  if (!int_field("width", s.width) || !int_field("height", s.height) || !int_field("x", s.x) || !int_field("y", s.y) ||
      s.width <= 0 || s.height <= 0)
    return std::nullopt;
  if (!bool_field("maximized", s.maximized) || !bool_field("visible", s.visible) ||
      !bool_field("decorated", s.decorated) || !bool_field("fullscreen", s.fullscreen))
    return std::nullopt;
  return s;
}

}  // namespace

bool window_state_tracked(std::string_view label) {
  for (auto d : kWindowStateDenylist)
    if (d == label) return false;
  return true;
}

WindowStates decode_window_states(std::string_view text) {
  WindowStates out;
  // With exceptions off, malformed text yields a discarded value, which is not an object, so the
  // check below returns no windows.
  json v = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!window_state_tracked(it.key())) continue;
    if (auto s = decode_one(it.value())) out[it.key()] = *s;
  }
  return out;
}

// Writes every entry it is given without asking window_state_tracked; an untracked label would
// reach the file and be dropped at the next decode.
std::string encode_window_states(const WindowStates& states) {
  json out = json::object();
  for (const auto& [label, s] : states) {
    out[label] = {{"width", s.width},
                  {"height", s.height},
                  {"x", s.x},
                  {"y", s.y},
                  {"maximized", s.maximized},
                  {"visible", s.visible},
                  {"decorated", s.decorated},
                  {"fullscreen", s.fullscreen}};
  }
  return out.dump();
}

WindowStates load_window_states(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened counts as no stored windows, so a first run needs no special
  // case.
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return decode_window_states(ss.str());
}

Status save_window_states(const fs::path& file, const WindowStates& states) {
  std::error_code ec;
  // A folder that already exists is no error here; it has to be there before the file can be
  // written into it.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return Error(ec.message());
  return base::write_file_atomically(file, encode_window_states(states));
}

}  // namespace quenzar::integration
