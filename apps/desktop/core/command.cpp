// The calling window a command needs, and the error text when a call came from no window.
#include "apps/desktop/core/command.hpp"

namespace quenzar::core {

nlohmann::json serialize_no_window_error(const NoWindowError& error) {
  return "command `" + error.command + "` needs a calling window";
}

Result<std::string, NoWindowError> calling_window(const CommandCall& call) {
  if (call.window_label.empty()) return NoWindowError{call.name};
  return call.window_label;
}

}  // namespace quenzar::core
