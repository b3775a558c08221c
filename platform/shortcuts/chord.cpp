// Reads a trigger in the portal's notation into a key chord and writes one back for error texts.
#include "platform/shortcuts/chord.hpp"

namespace quenzar::keygrab {

std::optional<KeyChord> chord_from_trigger(std::string_view trigger) {
  KeyChord chord;
  while (true) {
    auto plus = trigger.find('+');
    if (plus == std::string_view::npos) break;
    auto name = trigger.substr(0, plus);
    if (name == "CTRL")
      chord.ctrl = true;
    else if (name == "ALT")
      chord.alt = true;
    else if (name == "SHIFT")
      chord.shift = true;
    else if (name == "LOGO")
      chord.logo = true;
    else
      return std::nullopt;
    trigger.remove_prefix(plus + 1);
  }
  if (trigger.empty()) return std::nullopt;
  chord.keysym = std::string(trigger);
  return chord;
}

std::string chord_text(const KeyChord& c) {
  std::string out;
  if (c.ctrl) out += "CTRL+";
  if (c.alt) out += "ALT+";
  if (c.shift) out += "SHIFT+";
  if (c.logo) out += "LOGO+";
  return out + c.keysym;
}

}  // namespace quenzar::keygrab
