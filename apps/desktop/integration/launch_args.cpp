// Reads a second launch's arguments: a shortcut flag, else the first quenzar: link to pass on.
#include "apps/desktop/integration/launch_args.hpp"

#include <string_view>

namespace quenzar::integration {

SecondLaunch read_second_launch(const std::vector<std::string>& args) {
  constexpr std::string_view kShortcut = "--global-shortcut=";
  for (const auto& a : args) {
    if (a == std::string(kShortcut) + "note") return ShortcutActivation{"note"};
    if (a == std::string(kShortcut) + "record") return ShortcutActivation{"record"};
  }
  BringForward out;
  for (const auto& a : args) {
    if (a.starts_with("quenzar://")) {
      out.deep_link = a;
      break;
    }
  }
  return out;
}

}  // namespace quenzar::integration
