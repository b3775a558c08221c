#pragma once
// What a second launch asks of the running instance, read from its command line.
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quenzar::integration {

struct ShortcutActivation {
  std::string id;  // "note" or "record"
};

struct BringForward {
  std::optional<std::string> deep_link;  // the first quenzar:// argument, unchanged
};

using SecondLaunch = std::variant<ShortcutActivation, BringForward>;

// A "--global-shortcut=note|record" argument wins; otherwise the main window comes forward and
// the first URL of the program's scheme is passed on.
SecondLaunch read_second_launch(const std::vector<std::string>& args);

}  // namespace quenzar::integration
