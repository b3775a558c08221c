// Parses the page's accelerators into the portal's trigger notation and GNOME's binding notation,
// through a table of key and modifier names.
#include "apps/desktop/shortcuts/accelerator.hpp"

#include <array>
#include <vector>

namespace quenzar::shortcuts {

namespace {

// One bit per modifier, so repeats and synonyms collapse: "Ctrl+Control+N" sets bit 1 twice and
// yields a single CTRL.
enum Modifier : unsigned { kCtrl = 1, kAlt = 2, kShift = 4, kLogo = 8 };

struct Name {
  std::string_view text;
  std::string_view value;
};

// In trigger order, with the GNOME tag of each.
constexpr std::array<std::pair<Modifier, std::array<std::string_view, 2>>, 4> kModifierNames{{
    {kCtrl, {"CTRL", "<Control>"}},
    {kAlt, {"ALT", "<Alt>"}},
    {kShift, {"SHIFT", "<Shift>"}},
    {kLogo, {"LOGO", "<Super>"}},
}};

// The words are stored in lower case because modifier_of lowers its input before comparing.
// "cmdorctrl" means Ctrl, while plain "cmd" means the logo key.
constexpr std::array<std::pair<std::string_view, Modifier>, 11> kModifierWords{{
    {"ctrl", kCtrl},
    {"control", kCtrl},
    {"cmdorctrl", kCtrl},
    {"commandorcontrol", kCtrl},
    {"alt", kAlt},
    {"option", kAlt},
    {"shift", kShift},
    {"super", kLogo},
    {"meta", kLogo},
    {"cmd", kLogo},
    {"command", kLogo},
}};

// Key names, unlike modifier words, match by exact case: "Tab" is found, "tab" is not. The "plus"
// row also serves parse_accelerator, which substitutes that word for a literal plus sign.
constexpr std::array<Name, 16> kKeys{{
    {"'", "apostrophe"},
    {",", "comma"},
    {"-", "minus"},
    {".", "period"},
    {"/", "slash"},
    {";", "semicolon"},
    {"=", "equal"},
    {"[", "bracketleft"},
    {"\\", "backslash"},
    {"]", "bracketright"},
    {"`", "grave"},
    {"Tab", "Tab"},
    {"plus", "plus"},
    {"Space", "space"},
    {"Enter", "Return"},
    {"Backspace", "BackSpace"},
}};

// The table is tried first, then single ASCII letters and digits. Letters are lowered, so "N" and
// "n" both give "n"; Shift is expressed only through its modifier. A longer name outside the
// table, such as "F5", gives nothing.
std::optional<std::string> keysym_of(std::string_view key) {
  for (const auto& k : kKeys)
    if (k.text == key) return std::string(k.value);
  if (key.size() == 1) {
    char c = key[0];
    if (c >= 'A' && c <= 'Z') return std::string(1, static_cast<char>(c - 'A' + 'a'));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::string(1, c);
  }
  return std::nullopt;
}

std::optional<Modifier> modifier_of(std::string_view word) {
  std::string lower(word);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [text, modifier] : kModifierWords)
    if (text == lower) return modifier;
  return std::nullopt;
}

// Returns views into s, which must outlive them. There is always at least one piece, so callers
// may use back() unchecked; "Ctrl++" gives "Ctrl", "" and "".
std::vector<std::string_view> split_plus(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find('+', start);
    pieces.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

}  // namespace

std::optional<std::string> parse_accelerator(std::string_view accelerator) {
  auto pieces = split_plus(accelerator);
  std::string_view key = pieces.back();
  pieces.pop_back();
  if (key.empty()) {
    // "Ctrl++": the pieces end in two empty ones, which together are the plus key.
    if (accelerator.size() < 2 || !accelerator.ends_with("++")) return std::nullopt;
    // Drops the second empty piece, which modifier_of would otherwise refuse as an unknown word.
    // "Ctrl++" is left with just "Ctrl", while "Ctrl+" has already been refused above.
    pieces.pop_back();
    key = "plus";
  }
  unsigned modifiers = 0;
  for (auto word : pieces) {
    auto modifier = modifier_of(word);
    if (!modifier) return std::nullopt;
    modifiers |= *modifier;
  }
  auto keysym = keysym_of(key);
  if (!keysym) return std::nullopt;
  // The trigger is built by walking the modifier table, not the input, so the order typed does not
  // matter: "Shift+Ctrl+N" gives bits 4 and 1, hence "CTRL+SHIFT+n".
  std::string trigger;
  for (const auto& [modifier, names] : kModifierNames)
    if (modifiers & modifier) trigger.append(names[0]).append("+");
  return trigger + *keysym;
}

std::optional<GnomeKeybinding> to_gnome_accelerator(std::string_view launch_prefix, const PortalShortcut& shortcut) {
  auto trigger = parse_accelerator(shortcut.accelerator);
  if (!trigger) return std::nullopt;
  // Splitting the trigger again is unambiguous because the plus key is spelled "plus" there, so
  // the last piece is always a keysym name and never empty.
  auto pieces = split_plus(*trigger);
  std::string binding;
  // The bound i + 1 leaves out the key, which is appended after the loop without a tag.
  // "CTRL+ALT+n" becomes "<Control><Alt>n".
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
    for (const auto& [modifier, names] : kModifierNames)
      if (pieces[i] == names[0]) binding.append(names[1]);
  binding.append(pieces.back());
  // The id follows launch_prefix directly, so the prefix must bring its own trailing separator if
  // the command needs one.
  return GnomeKeybinding{shortcut.id, shortcut.description, std::string(launch_prefix) + shortcut.id, binding};
}

}  // namespace quenzar::shortcuts
