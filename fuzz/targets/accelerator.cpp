// Shortcut accelerators the page sends: any text is expressed in both desktop notations or in
// neither; the trigger names each modifier once, in the fixed order, then a key the keysym table
// knows; neither the case nor the order nor a repeat of the modifier words changes the answer; and
// the GNOME binding says what the trigger says.
#include "fuzz/check.hpp"

#include "apps/desktop/shortcuts/accelerator.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

using namespace quenzar::shortcuts;

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTags{
    {{"CTRL", "<Control>"}, {"ALT", "<Alt>"}, {"SHIFT", "<Shift>"}, {"LOGO", "<Super>"}}};

bool keysym_text(std::string_view key) {
  return !key.empty() &&
         std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The pieces before the key, as written, and the key; nothing for the "++" form (the plus key).
std::optional<std::pair<std::vector<std::string>, std::string>> split_words(std::string_view text) {
  if (text.ends_with("++") || text.empty()) return std::nullopt;
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('+', start);
    pieces.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string key = pieces.back();
  pieces.pop_back();
  return std::pair{pieces, key};
}

std::string join(const std::vector<std::string>& words, const std::string& key) {
  std::string out;
  for (const auto& w : words) out += w + "+";
  return out + key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quenzar::fuzz::as_text(data, size);
  const auto trigger = parse_accelerator(text);
  const auto entry = to_gnome_accelerator("quenzar --global-shortcut=", {"id", std::string(text), "d"});
  FUZZ_CHECK(trigger.has_value() == entry.has_value(), "one notation only for {:?}", std::string(text));

  if (trigger) {
    // Modifiers once each and in order, then the key.
    std::string_view rest(*trigger), binding(entry->binding);
    for (const auto& [name, tag] : kTags) {
      if (rest.starts_with(std::string(name) + "+")) {
        rest.remove_prefix(name.size() + 1);
        FUZZ_CHECK(binding.starts_with(tag), "the binding {:?} lacks {} of {:?}", entry->binding, tag, *trigger);
        binding.remove_prefix(tag.size());
      }
    }
    FUZZ_CHECK(keysym_text(rest), "trigger {:?} of {:?} does not end in a keysym", *trigger, std::string(text));
    FUZZ_CHECK(binding == rest, "binding {:?} and trigger {:?} name different keys", entry->binding, *trigger);
    FUZZ_CHECK(entry->command == "quenzar --global-shortcut=id", "command {:?}", entry->command);
  }

  // The modifier words reversed, in the other case and the first one repeated: the same answer.
  if (const auto split = split_words(text); split && !split->first.empty()) {
    auto words = split->first;
    std::reverse(words.begin(), words.end());
    for (auto& w : words)
      for (auto& c : w)
        if (std::isalpha(static_cast<unsigned char>(c))) c = static_cast<char>(c ^ 0x20);
    words.push_back(words.front());
    const std::string varied = join(words, split->second);
    FUZZ_CHECK(parse_accelerator(varied) == trigger, "{:?} and {:?} differ", std::string(text), varied);
  }
  return 0;
}
