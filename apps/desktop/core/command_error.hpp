#pragma once
// The one error value of the program's own commands. The interface switches on `kind`, so the
// kinds and their JSON texts are part of the interface.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quenzar::core {

enum class CommandErrorKind {
  Ipc,
  Io,
  MenuBar,
  MeetingDetection,
  Ocr,
  PermissionDenied,
  ScreenProtection,
  UnsupportedPlatform,
  Validation,
  Unknown,
};

struct CommandError {
  CommandErrorKind kind = CommandErrorKind::Unknown;
  std::string message;
};

std::string_view kind_text(CommandErrorKind kind);

CommandError unsupported_platform_error(std::string_view message);

// {"kind":"...","message":"..."}; the two keys already sort in the interface's order.
nlohmann::json serialize_command_error(const CommandError& error);

}  // namespace quenzar::core
