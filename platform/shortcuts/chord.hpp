#pragma once
// Key combinations in the portal's trigger notation, "CTRL+ALT+SHIFT+LOGO+<XKB keysym name>": what
// a grab is asked for, read from text and written back for errors. No X11 here.
// Errors: a trigger that is not in the notation gives nothing. Threading: any thread.
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::keygrab {

struct KeyChord {
  bool ctrl = false, alt = false, shift = false, logo = false;
  std::string keysym;
};

std::optional<KeyChord> chord_from_trigger(std::string_view trigger);
// The chord in the trigger notation, modifiers in the order above.
std::string chord_text(const KeyChord& chord);

}  // namespace quenzar::keygrab
