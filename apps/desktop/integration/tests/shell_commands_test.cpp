// The small desktop commands against files and fake programs: the IPC token, shell quoting, the
// shortcut launch line, and the settings programs with their bounded wait.
#include "apps/desktop/integration/shell_commands.hpp"
#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace quenzar::integration;
using quenzar::test::ScopedEnv;
using quenzar::test::TempDir;
using quenzar::test::write_file;
using quenzar::test::write_script;

namespace {

// Folds an Outcome into one string so that a table row can fix the error kind and its message in a
// single comparison.
template <class T>
std::string error_text(const Outcome<T>& o) {
  return o ? "<no error>" : std::string(quenzar::core::kind_text(o.error().kind)) + ": " + o.error().message;
}

// Waits until a fake settings program has written its marker.
std::string wait_for_file(const std::filesystem::path& p) {
  // At most 500 naps of 10 ms, so about 5 seconds; on time-out the loop just ends and the read
  // below decides what the caller compares.
  for (int i = 0; i < 500 && !std::filesystem::exists(p); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The shell creates the file for its redirection before echo writes into it, so the marker can
  // exist while still empty. The extra 20 ms gives the text time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return quenzar::test::read_file(p);
}

}  // namespace

TEST(ReadIpcToken, TrimsAndReportsFailures) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    std::string want;                    // a token, or "io: ..." for an error
  } cases[] = {
      {"blank token line break", " tok-123\n", "tok-123"},
      {"unicode blanks", "\u00a0tok\u2028", "tok"},
      {"empty", "", ""},
      {"missing", std::nullopt, "io: Failed to read IPC token: No such file or directory"},
      {"not utf-8", "tok\xff", "io: Failed to read IPC token: the file is not valid UTF-8 text"},
  };
  for (const auto& k : cases) {
    // The row's name is also its file name, so rows share the folder without touching each other's
    // content, and the missing row's path is never created.
    auto path = dir.path / k.name;
    if (k.content) write_file(path, *k.content);
    auto got = read_ipc_token(path);
    if (got)
      EXPECT_EQ(got.value(), k.want) << k.name;
    else
      EXPECT_EQ(error_text(got), k.want) << k.name;
  }
  // A path that exists but is a directory must fail with the system's own reason, not come back as
  // an empty token.
  EXPECT_EQ(error_text(read_ipc_token(dir.path)), "io: Failed to read IPC token: Is a directory");
}

// Paths made only of harmless characters stay bare; others go in single quotes, where the shell
// expands nothing. A single quote cannot stand inside such quotes, so o'neil closes them, adds an
// escaped quote and opens them again. Letters outside ASCII are quoted too. When an AppImage path
// is given it replaces the executable's path.
TEST(ShellQuote, QuotesAnythingAShellWouldReadDifferently) {
  struct Case {
    std::optional<std::string> appimage;
    std::string exe;
    std::string want;
  } cases[] = {
      {std::nullopt, "/usr/bin/quenzar-hud", "/usr/bin/quenzar-hud --global-shortcut="},
      {std::nullopt, "/opt/a_b/x-1.2@3%4+5=6:7,8", "/opt/a_b/x-1.2@3%4+5=6:7,8 --global-shortcut="},
      {"/home/u/My Apps/Q.AppImage", "/tmp/.mount/q", "'/home/u/My Apps/Q.AppImage' --global-shortcut="},
      {"/home/u/$(rm -rf ~)/Q", "/x", "'/home/u/$(rm -rf ~)/Q' --global-shortcut="},
      {"/home/u/a;b&c|d`e`", "/x", "'/home/u/a;b&c|d`e`' --global-shortcut="},
      {"/home/o'neil/Q", "/x", "'/home/o'\\''neil/Q' --global-shortcut="},
      {"/home/\u00fc/Q", "/x", "'/home/\u00fc/Q' --global-shortcut="},
      {"/home/u/*", "/x", "'/home/u/*' --global-shortcut="},
  };
  for (const auto& k : cases) EXPECT_EQ(shell_quote(k.appimage, k.exe), k.want) << k.want;
}

TEST(ShellQuote, QuotedPrefixRunsTheProgramThroughAShell) {
  TempDir dir;
  auto program = dir.path / "it's $(odd) dir" / "quenzar;hud";
  // Prints each argument on its own line, so a prefix that the shell split in the wrong place
  // would show up as extra or different lines.
  write_script(program, "printf '%s\\n' \"$@\"");
  // The prefix ends in an equals sign with no blank after it, so the appended id joins the flag as
  // one word: --global-shortcut=note.
  std::string command = shell_quote(program.string(), "/x") + "note";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // pclose gives the shell's wait status, which is 0 only if the quoted path was found and ran to
  // a normal end. The output is read to its end first, so the program cannot block on a full pipe.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(out, "--global-shortcut=note\n");
}

// The AppImage of a real AppImage run is the launch prefix's program too: AppImageRuns in
// desktop_entry_test.cpp runs that from a FUSE mount.
TEST(GlobalShortcutLaunchCommand, OwnExecutableUnlessAnAppImageRun) {
  // The link names the running test binary, which is the program the launch line has to start
  // here.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  struct Case {
    std::optional<std::string> appimage;
    std::string want;
  } cases[] = {
      // APPDIR below is a plain folder holding us, not a mount: an extracted AppDir.
      {"/home/u/My Apps/Q.AppImage", shell_quote(std::nullopt, self)},
      {"", shell_quote(std::nullopt, self)},
      {std::nullopt, shell_quote(std::nullopt, self)},
  };
  for (const auto& k : cases) {
    ScopedEnv env;
    env.set("APPIMAGE", k.appimage);
    env.set("APPDIR", std::filesystem::path(self).parent_path().string());
    auto got = global_shortcut_launch_command();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), k.want);
  }
}

// A script that kills itself has no exit code, yet must be reported like a non-zero one. In the
// hanging row exec puts sleep in the shell's own process, so no second process is left between
// them, and /bin/sleep is spelled out because PATH holds only the row's folder.
TEST(OpenAccessibilitySettings, OutcomesAndBoundedWait) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> script;  // nothing: no "open" on PATH
    std::string want;
  } cases[] = {
      {"succeeds", "exit 0", "<no error>"},
      {"fails", "exit 4", "unknown: open accessibility settings returned non-zero"},
      {"killed", "kill -9 $$", "unknown: open accessibility settings returned non-zero"},
      {"missing", std::nullopt, "unknown: open accessibility settings: No such file or directory"},
      {"hangs", "exec /bin/sleep 30 >/dev/null 2>&1", "unknown: open accessibility settings: no result within 300 ms"},
  };
  for (const auto& k : cases) {
    auto bin = dir.path / k.name;
    std::filesystem::create_directories(bin);
    if (k.script) write_script(bin / "open", *k.script);
    ScopedEnv env;
    // PATH is this one folder, so an open command installed on the machine cannot stand in for the
    // missing one.
    env.set("PATH", bin.string());
    auto started = std::chrono::steady_clock::now();
    auto got = open_accessibility_settings(std::chrono::milliseconds(300));
    // Ten seconds lies far above the 300 ms limit, to allow for a slow machine, yet below the 30
    // second sleep, so waiting for the script's end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << k.name;
    EXPECT_EQ(error_text(got), k.want) << k.name;
  }
}

TEST(OpenNotificationSettings, PicksTheDesktopsProgram) {
  TempDir dir;
  auto bin = dir.path / "bin";
  auto marker = dir.path / "started";
  // Every fake records which program ran with which arguments.
  for (const char* p : {"gnome-control-center", "systemsettings5", "xfce4-notifyd-config", "budgie-control-center"})
    write_script(bin / p, std::string("echo \"") + p + " $*\" > '" + marker.string() + "'");
  // A program that only exists under the AppImage must not be started.
  auto mount = dir.path / "mount";
  // The mount's folder comes first on PATH below and APPDIR names the mount, so a plain PATH
  // search would pick this program; the X-Cinnamon row expects an error instead.
  write_script(mount / "bin" / "cinnamon-settings", "echo bundled > '" + marker.string() + "'");

  // The Budgie:GNOME row shows that the earlier name in the list decides. The blank before the
  // XFCE line break comes from the fake's echo with an empty argument list.
  struct Case {
    std::optional<std::string> desktop;
    std::string started;  // empty: an error is expected
    std::string error;
  } cases[] = {
      {"ubuntu:GNOME", "gnome-control-center notifications\n", ""},
      {"KDE", "systemsettings5 kcm_notifications\n", ""},  // the first candidate is missing
      {"XFCE", "xfce4-notifyd-config \n", ""},
      {"Budgie:GNOME", "budgie-control-center notifications\n", ""},
      {"X-Cinnamon", "", "unsupportedPlatform: no notification settings program for desktop X-Cinnamon"},
      {"LXQt", "", "unsupportedPlatform: no notification settings program for desktop LXQt"},
      {" GNOME", "", "unsupportedPlatform: no notification settings program for desktop  GNOME"},
      {"", "", "unsupportedPlatform: no notification settings program for desktop "},
  };
  for (const auto& k : cases) {
    // Without this, wait_for_file would find the previous row's marker at once and return its
    // text.
    std::filesystem::remove(marker);
    ScopedEnv env;
    env.set("APPDIR", mount.string());
    env.set("PATH", (mount / "bin").string() + ":" + bin.string() + ":/usr/bin:/bin");
    auto got = open_notification_settings(k.desktop.value_or(""));
    if (k.started.empty()) {
      EXPECT_EQ(error_text(got), k.error) << *k.desktop;
    } else {
      EXPECT_EQ(error_text(got), "<no error>") << *k.desktop;
      // Success may be reported before the fake has written its line, so the marker is waited for
      // rather than read directly.
      EXPECT_EQ(wait_for_file(marker), k.started) << *k.desktop;
    }
  }
}
