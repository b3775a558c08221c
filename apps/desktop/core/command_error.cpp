// The JSON form of a command error: its kind's interface text and its message.
#include "apps/desktop/core/command_error.hpp"

namespace quenzar::core {

// Turns a command error into the JSON the page receives: serialize_command_error takes the kind's
// text from kind_text and puts it beside the message, so changing a string here changes what the
// interface switches on.
std::string_view kind_text(CommandErrorKind kind) {
  switch (kind) {
    case CommandErrorKind::Ipc:
      return "ipc";
    case CommandErrorKind::Io:
      return "io";
    case CommandErrorKind::MenuBar:
      return "menuBar";
    case CommandErrorKind::MeetingDetection:
      return "meetingDetection";
    case CommandErrorKind::Ocr:
      return "ocr";
    case CommandErrorKind::PermissionDenied:
      return "permissionDenied";
    case CommandErrorKind::ScreenProtection:
      return "screenProtection";
    case CommandErrorKind::UnsupportedPlatform:
      return "unsupportedPlatform";
    case CommandErrorKind::Validation:
      return "validation";
    case CommandErrorKind::Unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; with no
  // default label, compilers can warn when a new kind has no case.
  return "unknown";
}

CommandError unsupported_platform_error(std::string_view message) {
  return {CommandErrorKind::UnsupportedPlatform, std::string(message)};
}

nlohmann::json serialize_command_error(const CommandError& error) {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = std::string(kind_text(error.kind));
  out["message"] = error.message;
  return out;
}

}  // namespace quenzar::core
