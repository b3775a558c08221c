// Command errors as the interface reads them: each kind's text, and messages escaped as plain JSON.
#include "apps/desktop/core/command_error.hpp"

#include <gtest/gtest.h>

using quenzar::core::CommandError;
using quenzar::core::CommandErrorKind;
using quenzar::core::serialize_command_error;

// Checks the exact JSON text of serialized command errors, so a changed kind string, member order
// or escape fails here.
TEST(CommandError, KindsSerializeWithTheirInterfaceTexts) {
  struct Case {
    CommandErrorKind kind;
    const char* text;
  } cases[] = {
      {CommandErrorKind::Ipc, "ipc"},
      {CommandErrorKind::Io, "io"},
      {CommandErrorKind::MenuBar, "menuBar"},
      {CommandErrorKind::MeetingDetection, "meetingDetection"},
      {CommandErrorKind::Ocr, "ocr"},
      {CommandErrorKind::PermissionDenied, "permissionDenied"},
      {CommandErrorKind::ScreenProtection, "screenProtection"},
      {CommandErrorKind::UnsupportedPlatform, "unsupportedPlatform"},
      {CommandErrorKind::Validation, "validation"},
      {CommandErrorKind::Unknown, "unknown"},
  };
  for (int i = 0; i < 10; ++i) {
    // Pins the declaration order as well: Ipc must be 0 and Unknown 9, so a kind inserted between
    // them shifts the later values and fails.
    EXPECT_EQ(static_cast<int>(cases[i].kind), i);
    EXPECT_EQ(serialize_command_error({cases[i].kind, "m"}).dump(),
              std::string(R"({"kind":")") + cases[i].text + R"(","message":"m"})");
  }
}

TEST(CommandError, MessagesUseOrdinaryJsonEscapes) {
  EXPECT_EQ(serialize_command_error({CommandErrorKind::Unknown, ""}).dump(), R"({"kind":"unknown","message":""})");
  // The message holds a real quote, backslash and newline; in the raw string on the expected side,
  // each is a two-character JSON escape, so the newline appears as a backslash followed by n.
  EXPECT_EQ(serialize_command_error({CommandErrorKind::Io, "a \"q\" \\ b\nc"}).dump(),
            R"({"kind":"io","message":"a \"q\" \\ b\nc"})");
  EXPECT_EQ(quenzar::core::unsupported_platform_error("no way").kind, CommandErrorKind::UnsupportedPlatform);
}
