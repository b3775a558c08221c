// Which program opens the sound settings, through fake programs in a temporary PATH, and what the
// waiter logs about a program that fails.
#include "apps/desktop/audio/settings_programs.hpp"
#include "apps/desktop/audio/tests/devices_fixtures.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace quenzar::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quenzar::test::ScopedEnv;
using quenzar::test::TempDir;
using quenzar::test::write_script;
using testing::LogCapture;
using testing::ModuleRig;
using testing::value_of;

// A PATH directory holding fake programs: "name" is an executable script, "name:plain" a file
// without execute bits, "name:dir" a directory.
fs::path make_bin(const fs::path& dir, const std::vector<std::string>& entries, const std::string& body = "exit 0") {
  // The directory is made even for an empty list, so "nothing available" searches a real but empty
  // directory.
  fs::create_directories(dir);
  for (const auto& e : entries) {
    // "pavucontrol:plain" splits into the name "pavucontrol" and the kind "plain". Without a
    // colon, find gives npos, substr takes the whole entry as the name, and the empty kind falls
    // through to the executable script.
    const auto colon = e.find(':');
    const std::string name = e.substr(0, colon), kind = colon == std::string::npos ? "" : e.substr(colon + 1);
    if (kind == "dir")
      fs::create_directories(dir / name);
    else if (kind == "plain")
      quenzar::test::write_file(dir / name, "#!/bin/sh\nexit 0\n");
    else
      write_script(dir / name, body);
  }
  return dir;
}

// Each row pairs a desktop value with the programs on PATH. The desktop's own program is expected
// first, then pavucontrol, then pavucontrol-qt, and nullopt when none of them can be run.
TEST(SoundSettingsProgram, ChoiceByDesktopThenMixersOnPath) {
  using P = std::optional<SoundSettingsProgram>;
  const P gnome = SoundSettingsProgram{"gnome-control-center", "sound"};
  const P kde = SoundSettingsProgram{"systemsettings", "kcm_pulseaudio"};
  const P pavu = SoundSettingsProgram{"pavucontrol", "--tab=4"};
  const P pavu_qt = SoundSettingsProgram{"pavucontrol-qt", "--tab=4"};
  struct Case {
    const char* name;
    std::optional<std::string> desktop;
    std::vector<std::string> programs;
    P want;
  } cases[] = {
      {"GNOME among other entries", "ubuntu:GNOME", {"gnome-control-center", "pavucontrol"}, gnome},
      {"Unity counts as GNOME", "Unity", {"gnome-control-center"}, gnome},
      {"GNOME wins over KDE in any order", "KDE:GNOME", {"gnome-control-center", "systemsettings"}, gnome},
      {"KDE", "KDE", {"systemsettings", "pavucontrol"}, kde},
      {"KDE without systemsettings falls back", "KDE", {"pavucontrol-qt"}, pavu_qt},
      {"lower-case gnome does not match", "gnome", {"gnome-control-center", "pavucontrol"}, pavu},
      {"a longer name does not match", "GNOME-Flashback", {"gnome-control-center", "pavucontrol"}, pavu},
      {"GNOME without its program falls back", "GNOME", {"pavucontrol"}, pavu},
      {"no desktop: pavucontrol first", std::nullopt, {"pavucontrol-qt", "pavucontrol"}, pavu},
      {"another desktop", "XFCE", {"pavucontrol-qt"}, pavu_qt},
      {"desktop that is not UTF-8 counts as none", "GNOME:\xff", {"gnome-control-center", "pavucontrol"}, pavu},
      {"a file without execute bits does not count", "", {"pavucontrol:plain", "pavucontrol-qt"}, pavu_qt},
      {"a directory does not count", "", {"pavucontrol:dir"}, std::nullopt},
      {"nothing available", "GNOME", {}, std::nullopt},
  };
  for (const auto& k : cases) {
    // A new directory and environment for each row keep one row's programs and variables from
    // leaking into the next.
    TempDir dir;
    ScopedEnv env;
    // The first PATH entry is never created, so in each row the search has to get past a missing
    // directory before it reaches the fakes.
    env.set("PATH", (dir.path / "empty").string() + ":" + make_bin(dir.path / "bin", k.programs).string());
    env.set("XDG_CURRENT_DESKTOP", k.desktop);
    EXPECT_EQ(choose_sound_settings_program(), k.want) << k.name;
  }
}

TEST(SoundSettingsProgram, FindInPath) {
  TempDir dir;
  // "plain" is in both directories but executable only in the second, so the search must go on
  // after a name that matches without execute bits.
  make_bin(dir.path / "a", {"plain:plain"});
  make_bin(dir.path / "b", {"tool", "plain"});
  // The link sits in the first directory and leads to a script in the second; it counts because
  // its target is executable.
  fs::create_symlink(dir.path / "b" / "tool", dir.path / "a" / "linked");
  const std::string path = (dir.path / "a").string() + ":" + (dir.path / "b").string();
  struct Case {
    const char* name;
    std::optional<std::string> path;
    bool found;
  } cases[] = {
      {"tool", path, true},          {"plain", path, true},  // the second entry's copy is executable
      {"linked", path, true},        {"missing", path, false},
      {"tool", std::nullopt, false}, {"tool", (dir.path / "a").string(), false},
  };
  // "tool" is found through both directories but not through the first alone. With PATH unset
  // nothing is found, so no built-in default path stands in for it.
  for (const auto& k : cases)
    EXPECT_EQ(find_in_path(k.name, k.path), k.found) << k.name << " in " << k.path.value_or("<unset>");
}

// A child ends either with an exit code, the first field, or by a signal, the second; each row
// fills one and leaves the other empty.
TEST(SoundSettingsProgram, DescribeExit) {
  struct Case {
    process::ChildExit exit;
    const char* want;
  } cases[] = {
      {{3, std::nullopt}, "exit status: 3"},
      {{0, std::nullopt}, "exit status: 0"},
      {{std::nullopt, SIGKILL}, "signal: 9 (SIGKILL)"},
      {{std::nullopt, SIGTERM}, "signal: 15 (SIGTERM)"},
  };
  for (const auto& k : cases) EXPECT_EQ(describe_exit(k.exit), k.want);
}

TEST(SoundSettingsProgram, WaiterLogsOnlyUnsuccessfulEnds) {
  LogCapture log;
  struct Case {
    const char* script;
    std::optional<std::string> line;
  } cases[] = {
      {"exit 0", std::nullopt},
      {"exit 3", "[WARN][quenzar_hud_lib::audio] prog exited with exit status: 3"},
      {"kill -9 $$", "[WARN][quenzar_hud_lib::audio] prog exited with signal: 9 (SIGKILL)"},
  };
  // In the last script the shell kills itself, so the child really ends by a signal rather than
  // with an exit code.
  for (const auto& k : cases) {
    TempDir dir;
    write_script(dir.path / "prog", k.script);
    auto child = process::spawn_child(process::plain_child((dir.path / "prog").string()));
    ASSERT_TRUE(child.ok()) << child.error().full();
    // The capture spans all rows, so the lines already there are counted and cut off below. In the
    // third row one line from "exit 3" precedes, and only the new one is left to check.
    const std::size_t before = log.lines().size();
    // Called on the test's own thread, this returns once the child has ended and any warning is
    // logged, so the lines can be read without polling.
    wait_settings_program(child->pid, "prog");
    auto lines = log.lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    if (!k.line) {
      // The message after the check is built only on failure, when there is at least one line, so
      // front() is not reached on an empty list.
      EXPECT_TRUE(lines.empty()) << k.script << ": " << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u) << k.script;
      EXPECT_TRUE(lines[0].ends_with(*k.line)) << lines[0];
    }
  }
  // A child that is not ours (or was reaped already) is a wait error.
  wait_settings_program(1, "prog");
  // Process 1 is not a child of the test, so the wait fails at once with that error text. The line
  // is already logged by now, hence a wait of 0 ms.
  EXPECT_TRUE(log.wait_for_line_ending("[WARN][quenzar_hud_lib::audio] prog: No child processes", 0ms));
}

// The module's commands, with PATH pointing at fake programs.
struct SettingsCommands : ::testing::Test {
  // Members are destroyed in reverse order: the rig goes first, while the log capture, the
  // environment and the directory its programs live in are still there.
  TempDir dir;
  ScopedEnv env;
  LogCapture log;
  ModuleRig rig;
  // Clears APPDIR as well, so a value inherited from the surrounding session cannot change which
  // directories a program is started with. A test that needs APPDIR must set it after this call.
  void use_path(const std::string& path, std::optional<std::string> desktop = std::nullopt) {
    env.set("PATH", path);
    env.set("XDG_CURRENT_DESKTOP", std::move(desktop));
    env.set("APPDIR", std::nullopt);
  }
};

TEST_F(SettingsCommands, StartsTheProgramWithItsArgumentAndAnswersAtOnce) {
  // "go" is the file that releases the fake program, and "args" is where it then writes the
  // arguments it was given.
  const fs::path args = dir.path / "args", go = dir.path / "go";
  // The program runs on until the test lets it go (10 s at most), so an answer that waited for
  // it would come with its arguments already written. PATH holds only the fakes: full paths.
  use_path(make_bin(dir.path / "bin", {"gnome-control-center"},
                    "i=0; while [ ! -e '" + go.string() +
                        "' ] && [ $i -lt 1000 ]; do /bin/sleep 0.01; i=$((i+1)); done;"
                        " echo \"$@\" > '" +
                        args.string() + ".part' && /bin/mv '" + args.string() + ".part' '" + args.string() + "'")
               .string(),
           "GNOME");
  EXPECT_EQ(value_of(rig.call("audio_can_open_microphone_settings")), true);
  // A null value is the plain success answer; an error would come back as text, as in
  // NothingToOpen.
  EXPECT_EQ(value_of(rig.call("audio_open_microphone_settings")), nullptr);
  EXPECT_FALSE(fs::exists(args)) << "the command answered only once the program had ended";
  quenzar::test::write_file(go, "");
  // The script gives up waiting after 1000 sleeps of 0.01 s, about 10 s, so 15 s leaves room for
  // its end.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!fs::exists(args) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The script writes to a ".part" file and renames it, so once "args" exists its text is
  // complete. One line with "sound" shows that this was the only argument.
  EXPECT_EQ(quenzar::test::read_file(args), "sound\n");
}

TEST_F(SettingsCommands, AProgramThatFailsLaterIsLogged) {
  use_path(make_bin(dir.path / "bin", {"pavucontrol"}, "exit 4").string());
  EXPECT_EQ(value_of(rig.call("audio_open_microphone_settings")), nullptr);
  // The command has already answered with success, since starting the program is all it reports.
  // The exit status arrives later from the waiter, so the test waits for the line.
  EXPECT_TRUE(log.wait_for_line_ending("[WARN][quenzar_hud_lib::audio] pavucontrol exited with exit status: 4"));
}

TEST_F(SettingsCommands, NothingToOpen) {
  // The only candidate lacks execute bits, so both commands must agree that there is nothing to
  // open.
  use_path(make_bin(dir.path / "bin", {"pavucontrol:plain"}).string(), "GNOME");
  EXPECT_EQ(value_of(rig.call("audio_can_open_microphone_settings")), false);
  EXPECT_EQ(value_of(rig.call("audio_open_microphone_settings")),
            "unsupportedPlatform: no microphone settings to open");
}

// The choice looks at our PATH; the program starts with the AppImage's directories taken out of it.
TEST_F(SettingsCommands, ProgramsInsideTheAppImageAreNotStarted) {
  const fs::path appdir = dir.path / "appdir";
  use_path(make_bin(appdir / "usr/bin", {"pavucontrol"}).string() + ":" + (dir.path / "empty").string());
  // This must follow use_path, which clears APPDIR.
  env.set("APPDIR", appdir.string());
  // The choice still finds pavucontrol under the AppImage directory. On opening, that directory is
  // taken out of the program's PATH, only the missing "empty" entry is left, and the start fails
  // with "No such file or directory".
  EXPECT_EQ(value_of(rig.call("audio_can_open_microphone_settings")), true);
  EXPECT_EQ(value_of(rig.call("audio_open_microphone_settings")),
            "unknown: open pavucontrol: No such file or directory");
}

}  // namespace
}  // namespace quenzar::audio
