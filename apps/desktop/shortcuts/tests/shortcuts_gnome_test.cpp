// GNOME custom keybindings through the real `gsettings` tool and the real schemas, stored in a
// keyfile under a temporary configuration directory (or, for the failure cases, a fake tool).
#include "apps/desktop/shortcuts/gnome_keybindings.hpp"
#include "apps/desktop/shortcuts/keybinding_commands.hpp"
#include "platform/process/child_env.hpp"
#include "platform/process/launch_line.hpp"
#include "platform/base/text.hpp"
#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenzar::shortcuts {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Runs the reading, syncing and removal of GNOME custom keybindings against a settings store and
// checks the outcome by reading that store again. The fixture tests use the installed gsettings on
// a throwaway keyfile. The later tests put a scripted gsettings on PATH or point dconf at a bus
// that does not exist, to see how failures are reported. The paths below share the keybinding
// prefix: those that go on with "quenzar-" belong to this program, and the others stand for the
// user's entries, which a sync or removal must leave alone.
const std::string kPrefix(kKeybindingPathPrefix);
const std::string kUser0 = kPrefix + "custom0/";
const std::string kUserOdd = kPrefix + "it's, odd \\ here/";  // quote, comma and backslash
const std::string kNote = kPrefix + "quenzar-note/";
const std::string kRecord = kPrefix + "quenzar-record/";

// gsettings writing a keyfile under a temporary XDG_CONFIG_HOME: it persists across processes.
class KeyfileSettings : public ::testing::Test {
 protected:
  // Both variables must be set before the first tool call: each gsettings run is a new process
  // that picks its store from its environment.
  void SetUp() override {
    env_.set("GSETTINGS_BACKEND", "keyfile");
    env_.set("XDG_CONFIG_HOME", dir_.path.string());
  }

  // A failed run is recorded as a test failure and gives "", so the test goes on to its own
  // comparisons. Trimming takes off the newline gsettings prints, so results can be compared as
  // exact GVariant text.
  static std::string tool(std::vector<std::string> args) {
    auto out = run_gsettings(args);
    EXPECT_TRUE(out) << out.error().message();
    return out ? std::string(base::trim_unicode_whitespace(*out)) : "";
  }
  static void store_list(const std::string& text) {
    tool({"set", std::string(kMediaKeysSchema), std::string(kCustomKeybindingsKey), text});
  }
  // The schema has no fixed path, so gsettings needs it as "schema:path". The result keeps its
  // GVariant quotes: an empty value reads as '' and not as an empty string.
  static std::string key(const std::string& path, const char* name) {
    return tool({"get", std::string(kCustomKeybindingSchema) + ":" + path, name});
  }
  static std::vector<std::string> stored() {
    auto list = read_gnome_shortcuts();
    EXPECT_TRUE(list) << list.error().message();
    return list ? *list : std::vector<std::string>{};
  }

  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(KeyfileSettings, ReadsTheListExactly) {
  // The empty list needs its @as type, since a bare [] has no element type. In the last case the
  // apostrophe calls for double quotes, the doubled backslash stands for one, and the comma inside
  // the string must not split it.
  struct Case {
    std::string stored;
    std::vector<std::string> want;
  } cases[] = {
      {"@as []", {}},
      {"['" + kUser0 + "', '" + kNote + "']", {kUser0, kNote}},
      {"[\"" + std::string(kPrefix) + "it's, odd \\\\ here/\"]", {kUserOdd}},
  };
  for (const auto& k : cases) {
    store_list(k.stored);
    EXPECT_EQ(stored(), k.want) << k.stored;
  }
}

TEST_F(KeyfileSettings, SyncKeepsTheUsersEntriesAndReplacesOurOwn) {
  store_list("['" + kUser0 + "', " + gvariant_quote(kUserOdd) + ", '" + kRecord + "']");
  // Gives the stale entry a name, so that reading '' after the sync shows a reset and not a key
  // that was never set.
  tool({"set", std::string(kCustomKeybindingSchema) + ":" + kRecord, "name", "'Old record'"});
  GnomeKeybinding note{"note", "Bob's \\ note, quick", "'/opt/Q Q/q' --global-shortcut=note", "<Control><Alt>n"};

  // Twice: a repeated sync rewrites the same state without piling up entries.
  for (int round = 0; round < 2; ++round) {
    auto r = sync_gnome_shortcuts({note});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(stored(), (std::vector<std::string>{kUser0, kUserOdd, kNote})) << round;
    // The name holds an apostrophe, so gsettings prints it in double quotes and doubles its one
    // backslash. The command is printed in double quotes for the same reason, while the binding
    // has no apostrophe and keeps single ones.
    EXPECT_EQ(key(kNote, "name"), "\"Bob's \\\\ note, quick\"");
    EXPECT_EQ(key(kNote, "command"), "\"'/opt/Q Q/q' --global-shortcut=note\"");
    EXPECT_EQ(key(kNote, "binding"), "'<Control><Alt>n'");
    EXPECT_EQ(key(kRecord, "name"), "''") << "the stale entry was reset";
  }

  auto removed = gnome_shortcuts_remove();
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(stored(), (std::vector<std::string>{kUser0, kUserOdd}));
  EXPECT_EQ(key(kNote, "name"), "''");
}

TEST_F(KeyfileSettings, CommandsCheckIdsAndLeaveOutWhatGnomeCannotBind) {
  store_list("['" + kUser0 + "']");
  auto enabled = gnome_shortcuts_enabled();
  ASSERT_TRUE(enabled);
  EXPECT_FALSE(*enabled);

  // One unknown id refuses the whole call before the store is touched, even though the "note"
  // entry beside it is valid.
  auto refused = gnome_shortcuts_sync({{"note", "Ctrl+Alt+N", "Note"}, {"mute", "Ctrl+M", "Mute"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::CommandErrorKind::Validation);
  EXPECT_EQ(refused.error().message, "unknown shortcut id: mute");
  EXPECT_EQ(stored(), std::vector<std::string>{kUser0}) << "nothing written";

  // Ctrl+F5 is the accelerator that gets left out: the call still succeeds, and "record" is simply
  // absent from the list.
  auto synced = gnome_shortcuts_sync({{"note", "Ctrl+Alt+N", "Note"}, {"record", "Ctrl+F5", "Record"}});
  ASSERT_TRUE(synced) << synced.error().message;
  EXPECT_EQ(stored(), (std::vector<std::string>{kUser0, kNote}));
  EXPECT_EQ(key(kNote, "command"), "'" + *process::own_launch_prefix() + "note'");
  EXPECT_TRUE(*gnome_shortcuts_enabled());
}

TEST(GnomeKeybindings, OwnPaths) {
  // A path is our own when "quenzar-" follows the prefix directly. The hyphen is required, nothing
  // need come after it, and the same text deeper down or under another root does not count.
  struct Case {
    std::string path;
    bool own;
  } cases[] = {
      {kNote, true},
      {kPrefix + "quenzar-", true},
      {kPrefix + "quenzar", false},
      {kPrefix + "custom0/quenzar-note/", false},
      {"/org/gnome/other/quenzar-note/", false},
      {kUser0, false},
  };
  for (const auto& k : cases) EXPECT_EQ(is_own_keybinding_path(k.path), k.own) << k.path;
  EXPECT_EQ(gvariant_quote("it's a \\ b"), "'it\\'s a \\\\ b'");
}

// What the tool does wrong, with a fake `gsettings` first on PATH that logs its arguments.
TEST(GnomeKeybindings, ToolFailuresWriteNothing) {
  TempDir dir;
  auto log = dir.path / "calls";
  // The expected error is compared as a prefix, because what follows "): " is the parser's own
  // wording.
  struct Case {
    const char* name;
    std::string script;  // body of the fake tool
    std::string error;
  } cases[] = {
      {"unclosed list", "echo \"['/a/', '/b/'\"", "cannot read the custom keybindings list (['/a/', '/b/'): "},
      {"trailing text", "echo \"['/a/'] ['/b/']\"", "cannot read the custom keybindings list (['/a/'] ['/b/']): "},
      {"not strings", "echo '[1, 2]'", "cannot read the custom keybindings list ([1, 2]): "},
      {"no schema", "echo 'No such schema \xe2\x80\x9corg.gnome\xe2\x80\x9d' >&2; exit 1",
       "No such schema \xe2\x80\x9corg.gnome\xe2\x80\x9d"},
      {"killed", "kill -9 $$", "gsettings ended by signal 9"},
      {"hangs", "exec /bin/sleep 10", "no result within 300 ms"},
  };
  for (const auto& k : cases) {
    test::write_script(dir.path / "gsettings", "echo \"$@\" >> '" + log.string() + "'\n" + k.script);
    // Starts each case with an empty log; otherwise the calls of the case before would be read
    // again below.
    std::filesystem::remove(log);
    ScopedEnv env;
    // PATH holds nothing but the fake's directory, so the scripts get by with shell builtins and
    // the absolute /bin/sleep.
    env.set("PATH", dir.path.string());
    auto r = sync_gnome_shortcuts({{"note", "n", "c", "b"}}, {std::chrono::milliseconds(300)});
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().message().substr(0, k.error.size()), k.error) << k.name;
    // A single get and no set: the sync gives up when the list cannot be read, so it cannot
    // overwrite entries it failed to understand.
    EXPECT_EQ(test::read_file(log), "get org.gnome.settings-daemon.plugins.media-keys custom-keybindings\n") << k.name;
  }
  ScopedEnv env;
  env.set("PATH", (dir.path / "none").string());
  EXPECT_EQ(read_gnome_shortcuts().error().message(), "No such file or directory");
}

// A settings store that keeps the list but drops the entries' keys: the sync is no success.
TEST(GnomeKeybindings, EntriesThatDoNotReadBackAreAFailure) {
  TempDir dir;
  auto state = (dir.path / "list").string();
  // For "set SCHEMA KEY VALUE" the key is $3 and the value $4. Just the list is saved; other
  // writes are dropped yet still exit 0, and list-recursively reports three empty values.
  test::write_script(dir.path / "gsettings",
                     "case \"$1\" in\n"
                     "  get) cat '" +
                         state +
                         "' 2>/dev/null || echo '@as []' ;;\n"
                         "  set) [ \"$3\" = custom-keybindings ] && echo \"$4\" > '" +
                         state +
                         "' ;;\n"
                         "  list-recursively) printf \"x name ''\\nx command ''\\nx binding ''\\n\" ;;\n"
                         "esac\nexit 0");
  ScopedEnv env;
  env.set("PATH", dir.path.string() + ":/usr/bin:/bin");
  auto r = sync_gnome_shortcuts({{"note", "Note", "q --global-shortcut=note", "<Control>n"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the desktop settings did not keep name of " + kNote);
}

// gsettings exits 0 when dconf cannot store anything; the sync must not call that success.
TEST(GnomeKeybindings, UnreachableDconfIsAFailure) {
  TempDir dir;
  ScopedEnv env;
  // The dconf backend writes through the session bus, and the socket named below does not exist,
  // so the list cannot be stored.
  env.set("GSETTINGS_BACKEND", "dconf");
  env.set("XDG_CONFIG_HOME", dir.path.string());
  env.set("XDG_RUNTIME_DIR", dir.path.string());
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path / "no-bus").string());
  auto r = sync_gnome_shortcuts({{"note", "Note", "q --global-shortcut=note", "<Control>n"}});
  ASSERT_FALSE(r);
  // gsettings' own warning ("failed to commit changes to dconf") comes only now and then: the
  // failure must not depend on it.
  EXPECT_EQ(r.error().message().substr(0, 60), "the desktop settings did not keep custom-keybindings as ['/o");
  auto removed = gnome_shortcuts_remove();
  EXPECT_TRUE(removed) << "nothing to remove reads back as nothing";
}

}  // namespace
}  // namespace quenzar::shortcuts
