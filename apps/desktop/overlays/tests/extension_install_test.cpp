// enable_gnome_overlay_extension with a fake gnome-extensions: where the files come from and go,
// and what the tool's answers mean (exit 0 without a shell is not "enabled").
#include "apps/desktop/overlays/extension_install.hpp"
#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quenzar::overlays {
namespace {

namespace fs = std::filesystem;
using quenzar::test::read_file;
using quenzar::test::write_file;
using quenzar::test::write_script;

// Drives enable_gnome_overlay_extension with directories under a temporary tree and a shell script
// in place of the real tool. A test ships files into the system, user or AppImage directory,
// writes the script with chosen exit codes, then calls run and compares the answer, the files on
// disk and the script's own record of its calls. The script has to be written before run, which
// hands over just its path and a time limit. The tests at the end use no fixture: they look at the
// shipped extension's directory and at the paths built from the environment.
struct ExtensionInstall : ::testing::Test {
  quenzar::test::TempDir tmp;
  fs::path system = tmp.path / "system" / OVERLAY_EXTENSION_ID;
  fs::path user = tmp.path / "data/gnome-shell/extensions" / OVERLAY_EXTENSION_ID;
  fs::path appimage = tmp.path / "appdir/usr/share/gnome-shell/extensions" / OVERLAY_EXTENSION_ID;
  fs::path tool = tmp.path / "gnome-extensions";
  fs::path calls = tmp.path / "calls";

  // False leaves a directory out as nullopt, which differs from giving a path where nothing
  // exists. The system path is given in both cases, so a test without a system copy relies on that
  // directory being absent.
  ExtensionDirs dirs(bool with_user = true, bool with_appimage = true) {
    return {system, with_user ? std::optional(user) : std::nullopt,
            with_appimage ? std::optional(appimage) : std::nullopt};
  }
  // The text names its file, so a copy can be traced to its source. The mode is set after the
  // write, because a file that is already 0444 could not be opened for writing by an ordinary
  // user.
  void ship(const fs::path& dir, std::initializer_list<const char*> files, mode_t mode = 0444) {
    for (const char* f : files) {
      write_file(dir / f, std::string("shipped ") + f);
      ::chmod((dir / f).c_str(), mode);
    }
  }
  // enable exits with `enable`, info with `info`; every call and LD_LIBRARY_PATH are recorded.
  void fake_tool(int enable, int info, const std::string& err = "") {
    // cat reads standard input to its end, so the script would hang if the caller left an open
    // input attached. The record is appended to, which keeps the order of calls. The error text
    // goes out for enable and info alike and sits in single quotes, so it must not contain one.
    write_script(tool, "echo \"$1 $2 stdin=$(cat) LD_LIBRARY_PATH=$LD_LIBRARY_PATH\" >> '" + calls.string() +
                           "'\n"
                           "echo '" +
                           err +
                           "' >&2\n"
                           "case $1 in enable) exit " +
                           std::to_string(enable) + ";; info) exit " + std::to_string(info) + ";; esac");
  }
  Result<ExtensionEnableResult, std::string> run(const ExtensionDirs& d,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return enable_gnome_overlay_extension(d, ExtensionTool{tool.string(), limit});
  }
};

TEST_F(ExtensionInstall, AnswersFollowTheShellNotTheToolsExitStatus) {
  // An empty answer means that the call has to fail with the text in error; otherwise error stays
  // null and is not looked at.
  struct Case {
    const char* name;
    bool installed;  // a system copy
    int enable, info;
    std::optional<ExtensionEnableResult> answer;
    const char* error;
  };
  // The answer needs both exit codes and the installed copy. With enable 0 and info 1 the tool's
  // success is not believed: a copy on disk gives ReloginRequired, no copy gives the tool's error
  // text. With enable 2 an info of 0 does not help either, so the fourth case is still
  // ReloginRequired.
  const Case cases[] = {
      {"the shell knows it", true, 0, 0, ExtensionEnableResult::Enabled, nullptr},
      {"exit 0 without a shell, installed", true, 0, 1, ExtensionEnableResult::ReloginRequired, nullptr},
      {"exit 0 without a shell, not installed", false, 0, 1, std::nullopt, "Extension does not exist"},
      {"tool fails, installed", true, 2, 0, ExtensionEnableResult::ReloginRequired, nullptr},
      {"tool fails, not installed", false, 2, 0, std::nullopt, "Extension does not exist"},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so a copy shipped for the previous case would make a "not
    // installed" case look installed.
    fs::remove_all(system);
    if (c.installed) ship(system, {"metadata.json"});
    // The blanks and line breaks around the text must be gone from the error, which is compared
    // with the bare sentence.
    fake_tool(c.enable, c.info, "  Extension does not exist\n ");
    // The user path is passed but nothing creates it here, so the system copy alone decides what
    // counts as installed.
    const auto got = run(dirs(true, false));
    ASSERT_EQ(got.ok(), c.answer.has_value()) << c.name;
    if (got.ok())
      EXPECT_EQ(got.value(), *c.answer) << c.name;
    else
      EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

TEST_F(ExtensionInstall, AppImageCopyReplacesReadOnlyFilesWholeEveryCall) {
  // Read-only sources give read-only copies, so the second round has to replace files that cannot
  // be opened for writing.
  ship(appimage, {"metadata.json", "extension.js", "overlay-state.js"}, 0444);
  fake_tool(0, 1);
  for (int call = 0; call < 2; ++call) {
    // The new build is written under another name and moved into place, since the shipped file
    // itself is 0444. The text differs per round, so a copy left from round 0 would be noticed in
    // round 1.
    write_file(appimage / "extension.js.new", "newer build " + std::to_string(call));
    fs::remove(appimage / "extension.js");
    fs::rename(appimage / "extension.js.new", appimage / "extension.js");
    ::chmod((appimage / "extension.js").c_str(), 0444);
    ASSERT_EQ(run(dirs()).value(), ExtensionEnableResult::ReloginRequired);
    EXPECT_EQ(read_file(user / "extension.js"), "newer build " + std::to_string(call));
    struct stat st {};
    ASSERT_EQ(::stat((user / "extension.js").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so an
    // extra bit on the copy would fail too.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
  }
  EXPECT_EQ(read_file(user / "overlay-state.js"), "shipped overlay-state.js");
  // Nothing left behind but the three files.
  EXPECT_EQ(std::distance(fs::directory_iterator(user), fs::directory_iterator()), 3);
}

TEST_F(ExtensionInstall, WhereTheFilesComeFrom) {
  // Both subcommands fail, so ReloginRequired can come just from a copy that was found, and
  // without one the text "no shell" comes back.
  fake_tool(1, 1, "no shell");
  // A system copy: nothing is copied.
  ship(system, {"metadata.json"});
  // Both sources are present now. The system copy wins, which shows in the user directory not even
  // being created.
  ship(appimage, {"metadata.json", "extension.js", "overlay-state.js"});
  EXPECT_EQ(run(dirs()).value(), ExtensionEnableResult::ReloginRequired);
  EXPECT_FALSE(fs::exists(user));
  fs::remove_all(system);
  // A user copy left by an earlier AppImage run counts without APPDIR.
  ship(user, {"metadata.json"});
  EXPECT_EQ(run(dirs(true, false)).value(), ExtensionEnableResult::ReloginRequired);
  // No user directory at all: only a system copy could count.
  EXPECT_EQ(run(dirs(false, true)).error(), "no shell");
}

// The script would report success if it ran, so the missing record proves that the failed copy
// ended the call first. extension.js, copied before the failure, stays in the user directory.
TEST_F(ExtensionInstall, AMissingShippedFileStopsBeforeTheTool) {
  ship(appimage, {"metadata.json", "extension.js"});
  fake_tool(0, 0);
  EXPECT_EQ(run(dirs()).error(), "overlay-state.js: No such file or directory");
  EXPECT_TRUE(fs::exists(user / "extension.js"));
  EXPECT_FALSE(fs::exists(calls));
}

TEST_F(ExtensionInstall, TheToolRunsCleanedBoundedAndWithoutInput) {
  quenzar::test::ScopedEnv env;
  env.set("APPDIR", (tmp.path / "appdir").string());
  // One entry lies under APPDIR and one outside it. The tool must see the second alone, so the
  // value shrinks to /usr/lib/extra.
  env.set("LD_LIBRARY_PATH", (tmp.path / "appdir/usr/lib").string() + ":/usr/lib/extra");
  fake_tool(0, 0);
  EXPECT_EQ(run(dirs(false, false)).value(), ExtensionEnableResult::Enabled);
  // The record also fixes the order, enable before info, and the empty input of both calls.
  EXPECT_EQ(read_file(calls), std::string("enable ") + OVERLAY_EXTENSION_ID +
                                  " stdin= LD_LIBRARY_PATH=/usr/lib/extra\n" + "info " + OVERLAY_EXTENSION_ID +
                                  " stdin= LD_LIBRARY_PATH=/usr/lib/extra\n");

  // exec puts sleep in the place of the shell, so the process that runs into the limit is the one
  // that was started, with no child behind it.
  write_script(tool, "exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(dirs(false, false), std::chrono::milliseconds(300)).error(),
            tool.string() + ": no result within 300 ms");
  // Five seconds leave room for a slow machine but stay far below the 30 seconds of the sleep, so
  // waiting for the tool to end would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  fs::remove(tool);
  EXPECT_EQ(run(dirs(false, false)).error(), tool.string() + ": No such file or directory");
}

TEST(ExtensionDirs, TheShippedExtensionCarriesTheIdentifier) {
  // GNOME Shell expects an extension's uuid to equal the name of its directory, and the
  // directories here are named after OVERLAY_EXTENSION_ID. A change to one without the other would
  // break loading.
  const std::string metadata = read_file(fs::path(QUENZAR_EXTENSION_DIR) / "metadata.json");
  EXPECT_NE(metadata.find(std::string("\"uuid\": \"") + OVERLAY_EXTENSION_ID + "\""), std::string::npos) << metadata;
  for (const char* file : kExtensionFiles) EXPECT_TRUE(fs::exists(fs::path(QUENZAR_EXTENSION_DIR) / file)) << file;
}

TEST(ExtensionDirs, FromTheEnvironment) {
  quenzar::test::ScopedEnv env;
  // A relative XDG_DATA_HOME is ignored, so the user path falls back to .local/share under HOME.
  env.set("XDG_DATA_HOME", "relative/data");
  env.set("HOME", "/home/u");
  env.set("APPDIR", std::nullopt);
  auto dirs = extension_dirs();
  EXPECT_EQ(dirs.system, fs::path("/usr/share/gnome-shell/extensions") / OVERLAY_EXTENSION_ID);
  EXPECT_EQ(dirs.user, fs::path("/home/u/.local/share/gnome-shell/extensions") / OVERLAY_EXTENSION_ID);
  EXPECT_FALSE(dirs.appimage);
  env.set("XDG_DATA_HOME", "/data");
  env.set("APPDIR", "/tmp/.mount_q");
  // The environment is read again at this call, so the absolute data directory and the new APPDIR
  // both take effect.
  dirs = extension_dirs();
  EXPECT_EQ(dirs.user, fs::path("/data/gnome-shell/extensions") / OVERLAY_EXTENSION_ID);
  EXPECT_EQ(dirs.appimage, fs::path("/tmp/.mount_q/usr/share/gnome-shell/extensions") / OVERLAY_EXTENSION_ID);
  // An empty value counts as unset. With HOME gone as well there is nothing to build a user path
  // from, and user stays empty.
  env.set("XDG_DATA_HOME", "");
  env.set("HOME", std::nullopt);
  EXPECT_FALSE(extension_dirs().user);
}

}  // namespace
}  // namespace quenzar::overlays
