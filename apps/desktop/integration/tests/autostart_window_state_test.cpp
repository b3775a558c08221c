// The autostart entry as the desktop reads it, and the stored window geometry.
#include "apps/desktop/integration/autostart.hpp"
#include "tests/rigs/test_support.hpp"
#include "apps/desktop/integration/window_state.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <iterator>

using namespace quenzar::integration;
using quenzar::test::ScopedEnv;
using quenzar::test::TempDir;

namespace {

// The argument vector a desktop would run for the entry's Exec= line.
std::vector<std::string> desktop_argv(const std::filesystem::path& entry) {
  // A file that does not load, a missing Exec or a bad quote gives an empty vector, so the
  // caller's comparison fails instead of the helper crashing.
  GKeyFile* kf = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    // Two layers are undone in turn: this call resolves the key file's backslash escapes, then
    // g_shell_parse_argv resolves the quotes and splits the words.
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
      for (gchar** a = argv; *a != nullptr; ++a) out.emplace_back(*a);
      g_strfreev(argv);
    }
    g_free(exec);
  }
  g_key_file_free(kf);
  return out;
}

}  // namespace

TEST(Autostart, EntryStartsTheProgramAsGiven) {
  TempDir dir;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (dir.path / "cfg").string());
  // A plain path, one with a space, and one with a double quote, dollar, backquote, backslash,
  // single quote and semicolon. Each must come back as a single word.
  for (std::string program : {"/usr/bin/quenzar-hud", "/home/u/My Apps/Q.AppImage", "/home/u/a\"b$c`d\\e'f;g"}) {
    AutostartSettings s{"com.quenzar.desktop", "Quenzar", program, {}};
    ASSERT_TRUE(autostart_enable(s).ok()) << program;
    auto entry = dir.path / "cfg" / "autostart" / "com.quenzar.desktop.desktop";
    EXPECT_TRUE(autostart_is_enabled(s));
    EXPECT_EQ(desktop_argv(entry), std::vector<std::string>{program}) << quenzar::test::read_file(entry);
  }
  // The entry on disk still names the loop's last program; these settings share only its
  // identifier and name, and must still turn it off.
  AutostartSettings s{"com.quenzar.desktop", "Quenzar", "/usr/bin/quenzar-hud", {}};
  ASSERT_TRUE(autostart_disable(s).ok());
  EXPECT_FALSE(autostart_is_enabled(s));
  EXPECT_TRUE(autostart_disable(s).ok());  // already off

  // Written as it stands, the line break would end the Exec line and begin a second one naming
  // another program. Enabling must fail and leave no entry enabled.
  AutostartSettings broken{"com.quenzar.desktop", "Quenzar", "/tmp/x\nExec=/bin/evil", {}};
  EXPECT_FALSE(autostart_enable(broken).ok());
  EXPECT_FALSE(autostart_is_enabled(broken));
}

TEST(Autostart, ConfigHomeFollowsTheBaseDirectoryRules) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;
  } cases[] = {
      {"/x/cfg", "/h", "/x/cfg/autostart/a.desktop"},
      {"relative/cfg", "/h", "/h/.config/autostart/a.desktop"},
      {"", "/h", "/h/.config/autostart/a.desktop"},
      {std::nullopt, "/h", "/h/.config/autostart/a.desktop"},
  };
  for (const auto& k : cases) {
    ScopedEnv env;
    env.set("XDG_CONFIG_HOME", k.xdg);
    env.set("HOME", k.home);
    auto p = autostart_entry_path({"a", "A", "/p", {}});
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->string(), k.want);
  }
}

TEST(WindowStateFile, RoundTripAndOverlaysNeverStored) {
  WindowStates states;
  // The negative x checks that the sign survives, as a window may lie partly off the left edge.
  states["main"] = {1024, 700, -20, 40, true, false, false, true};
  states["settings"] = {300, 200, 0, 0, false, true, true, false};
  auto decoded = decode_window_states(encode_window_states(states));
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded["main"].width, 1024);
  EXPECT_EQ(decoded["main"].x, -20);
  EXPECT_TRUE(decoded["main"].maximized);
  EXPECT_FALSE(decoded["main"].visible);
  EXPECT_FALSE(decoded["main"].decorated);
  EXPECT_TRUE(decoded["main"].fullscreen);

  // Each row pairs stored text with the labels that survive decoding; rejected text yields an
  // empty map, not an error. Flags may be absent, as in the first row, but one of the wrong type
  // drops the window. Coordinates must fit 32 signed bits: 2147483647 is kept, 2147483648 is not.
  struct Case {
    const char* text;
    std::vector<std::string> labels;
  } cases[] = {
      {R"({"main":{"width":1,"height":1,"x":0,"y":0},"hud":{"width":1,"height":1,"x":0,"y":0}})", {"main"}},
      {R"({"main":{"width":"1","height":1,"x":0,"y":0}})", {}},
      {R"({"main":{"width":0,"height":1,"x":0,"y":0}})", {}},
      {R"({"main":{"width":1,"height":1,"x":0,"y":5000000000}})", {}},
      // Above the signed 64-bit range the number is held unsigned; it must not wrap to -1 or INT32_MIN.
      {R"({"main":{"width":1,"height":1,"x":18446744073709551615,"y":0}})", {}},
      {R"({"main":{"width":1,"height":1,"x":0,"y":18446744071562067968}})", {}},
      {R"({"main":{"width":18446744073709551615,"height":1,"x":0,"y":0}})", {}},
      {R"({"main":{"width":1,"height":1,"x":2147483647,"y":-2147483648}})", {"main"}},
      {R"({"main":{"width":1,"height":1,"x":2147483648,"y":0}})", {}},
      {R"({"main":{"width":1,"height":1,"x":0,"y":0,"maximized":1}})", {}},
      {R"({"main":{"width":1,"height":1,"x":0})", {}},
      {R"([1,2])", {}},
      {"", {}},
  };
  for (const auto& k : cases) {
    std::vector<std::string> got;
    for (const auto& [label, s] : decode_window_states(k.text)) got.push_back(label);
    EXPECT_EQ(got, k.labels) << k.text;
  }
}

TEST(WindowStateFile, SaveReplacesWholeOrLeavesTheOldFile) {
  TempDir dir;
  // The "data" folder does not exist yet, so the first save has to create it.
  auto file = dir.path / "data" / kWindowStateFile;
  WindowStates one{{"main", {800, 600, 1, 2}}};
  ASSERT_TRUE(save_window_states(file, one).ok());
  EXPECT_EQ(load_window_states(file).at("main").y, 2);
  // A write that fails half way (the file-size limit stops it): the old file stays as it was and
  // no temporary file is left beside it.
  std::string before = quenzar::test::read_file(file);
  struct rlimit old_limit {};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  // Must come before the limit is lowered: by default SIGXFSZ ends the process, while ignoring it
  // turns the oversized write into an ordinary error.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops, to 8 bytes, less than the stored text needs. The hard limit stays,
  // since an unprivileged process could not raise it again.
  struct rlimit tiny = {8, old_limit.rlim_max};
  setrlimit(RLIMIT_FSIZE, &tiny);
  auto failed = save_window_states(file, {{"main", {10, 10, 0, 0}}});
  // Restored ahead of the checks because the limit covers the whole process, including later
  // tests. The signal handler comes back second, so no write can meet the small limit with the
  // default action in force.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(quenzar::test::read_file(file), before);
  // One directory entry is the state file itself; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}
