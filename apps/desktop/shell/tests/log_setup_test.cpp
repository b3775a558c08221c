// The program's level table, and what a fresh process writes to hud.log with and without verbose logging.
#include "platform/process/child_env.hpp"
#include "apps/desktop/shell/log_setup.hpp"
#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

using namespace quenzar;
using namespace quenzar::shell;
using namespace quenzar::process;
using quenzar::test::TempDir;

TEST(HudLogLevels, ByTargetAndVerboseFlag) {
  struct Case {
    const char* target;
    // The level expected without and with verbose logging. Targets match by whole "::" segments:
    // "audio::pipeline" takes the Info of "audio", while "audiolike" shares only its first letters
    // and stays at Debug. The flag changes nothing but the audio targets.
    log::Level quiet, verbose;
  } cases[] = {
      {"quenzar_hud_lib", log::Level::Debug, log::Level::Debug},
      {"quenzar_hud_lib::crash_watchdog", log::Level::Debug, log::Level::Debug},
      {"quenzar_hud_lib::audio", log::Level::Info, log::Level::Debug},
      {"quenzar_hud_lib::audio::pipeline", log::Level::Info, log::Level::Debug},
      {"quenzar_hud_lib::audiolike", log::Level::Debug, log::Level::Debug},
      {"webview", log::Level::Warn, log::Level::Warn},
      {"webkit", log::Level::Warn, log::Level::Warn},
      {"boost", log::Level::Warn, log::Level::Warn},
  };
  auto quiet = hud_log_config("/x", false), verbose = hud_log_config("/x", true);
  EXPECT_EQ(quiet.file.name, "hud");
  // 10 * 1024 * 1024 bytes, so 10 MiB.
  EXPECT_EQ(quiet.file.max_bytes, 10485760u);
  EXPECT_EQ(quiet.file.keep, 3u);
  for (const auto& k : cases) {
    EXPECT_EQ(log::level_for(quiet, k.target), k.quiet) << k.target;
    EXPECT_EQ(log::level_for(verbose, k.target), k.verbose) << k.target;
  }
}

TEST(HudLogLevels, FreshProcessWritesPerVerboseFlag) {
  for (bool verbose : {false, true}) {
    TempDir dir;
    ChildCommand c;
    c.program = QUENZAR_SHELL_PROBE;
    c.args = {"log", dir.path.string()};
    // The quiet run passes no variable at all, rather than one set to "0".
    if (verbose) c.env.emplace_back("QUENZAR_LOG_VERBOSE", "1");
    auto r = run_child_output(c);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.value().exit.success()) << r.value().err;
    // Once the file exists nothing goes to standard error.
    EXPECT_EQ(r.value().err, "");
    std::string text = quenzar::test::read_file(dir.path / "hud.log");
    // Comparing with the flag checks both directions: the line must be there in the verbose run
    // and missing in the quiet one.
    EXPECT_EQ(text.find("audio debug line") != std::string::npos, verbose) << text;
    // The match starts at the bracket closing the field before the level, so what precedes it may
    // vary; the newline pins the end of the message.
    EXPECT_NE(text.find("][DEBUG][quenzar_hud_lib::crash_watchdog] watchdog debug line\n"), std::string::npos);
    EXPECT_EQ(text.find("webview info line"), std::string::npos);
    EXPECT_NE(text.find("][WARN][webview] webview warn line\n"), std::string::npos);
  }
}

TEST(HudLogLevels, RecordsBeforeTheLogExistGoToStandardError) {
  TempDir dir;
  // A plain file at that path keeps the directory from being created whatever the user's rights,
  // so the log cannot be opened even when the test runs as root.
  quenzar::test::write_file(dir.path / "blocked", "a file where the log directory should be");
  ChildCommand c;
  c.program = QUENZAR_SHELL_PROBE;
  c.args = {"log", (dir.path / "blocked").string()};
  auto r = run_child_output(c);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r.value().err.find("][ERROR][quenzar_hud_lib] application error: "), std::string::npos) << r.value().err;
}
