// The cleaned child environment as a real child sees it (`env -0`), and the runner's program lookup.
#include "platform/process/child_env.hpp"
#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

using namespace quenzar::process;
using quenzar::test::ScopedEnv;
using quenzar::test::TempDir;

namespace {

using Vars = std::map<std::string, std::optional<std::string>>;

// The environment the child reports, as ordered pairs.
std::vector<EnvEntry> child_env(ChildCommand c) {
  // With -0, env ends each entry with a null byte instead of a line feed, so a value that holds
  // line feeds still reads back as one entry.
  c.args = {"-0"};
  auto r = run_child_output(c);
  std::vector<EnvEntry> out;
  auto* o = (r.ok() ? &r.value() : nullptr);
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only return from a void
  // function; the early return below does that job.
  EXPECT_NE(o, nullptr);
  if (o == nullptr) return out;
  EXPECT_TRUE(o->exit.success()) << o->err;
  std::size_t start = 0;
  // Each pass takes the text up to the next null byte and steps over it: "A=1", null, "B=2", null
  // is 8 bytes, so start goes 0, 4, 8 and the loop ends with two pairs.
  while (start < o->out.size()) {
    std::size_t end = o->out.find('\0', start);
    std::string entry = o->out.substr(start, end - start);
    // The first equals sign separates name and value, so further ones stay in the value.
    auto eq = entry.find('=');
    out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

// An absent variable gives nullopt, which keeps it apart from one that is set to an empty value.
std::optional<std::string> lookup(const std::vector<EnvEntry>& env, const std::string& key) {
  for (const auto& [k, v] : env)
    if (k == key) return v;
  return std::nullopt;
}

}  // namespace

// Each case sets variables in this process, builds a cleaned command from them and reads the
// result back from a real child. Only the variables listed in want are compared, so a case says
// nothing about the others.
TEST(CleanChildEnv, ChildSeesAppImageEntriesRemoved) {
  const std::string sys = "/usr/local/bin:/usr/bin:/bin";
  struct Case {
    const char* name;
    Vars set;
    Vars want;  // nullopt: absent in the child
  } cases[] = {
      {"path entries under APPDIR and empty entries go",
       {{"APPDIR", "/tmp/.mount_x"}, {"PATH", "/tmp/.mount_x/usr/bin:" + sys + "::"}},
       {{"PATH", sys}}},
      {"a variable left with nothing is removed",
       {{"APPDIR", "/tmp/.mount_x"}, {"PATH", sys}, {"LD_LIBRARY_PATH", "/tmp/.mount_x/lib:/tmp/.mount_x"}},
       {{"LD_LIBRARY_PATH", std::nullopt}, {"PATH", sys}}},
      {"a clean variable passes byte for byte",
       {{"APPDIR", "/tmp/.mount_x"}, {"PATH", sys}, {"XDG_DATA_DIRS", "/usr/share/:/opt/a b/share"}},
       {{"XDG_DATA_DIRS", "/usr/share/:/opt/a b/share"}}},
      {"a mere text prefix counts",
       {{"APPDIR", "/tmp/.mount_x"}, {"PATH", sys}, {"PYTHONPATH", "/tmp/.mount_xyz/lib:/opt/py"}},
       {{"PYTHONPATH", "/opt/py"}}},
      {"every path-like variable is cleaned",
       {{"APPDIR", "/a"},
        {"PATH", sys},
        {"GSETTINGS_SCHEMA_DIR", "/a/s"},
        {"PERLLIB", "/a/p:/p"},
        {"QT_PLUGIN_PATH", "/q:/a/q"},
        {"GST_PLUGIN_SYSTEM_PATH", "/a/g"},
        {"GST_PLUGIN_SYSTEM_PATH_1_0", "/g:/a/g"},
        {"OTHER_PATH", "/a/o"}},
       {{"GSETTINGS_SCHEMA_DIR", std::nullopt},
        {"PERLLIB", "/p"},
        {"QT_PLUGIN_PATH", "/q"},
        {"GST_PLUGIN_SYSTEM_PATH", std::nullopt},
        {"GST_PLUGIN_SYSTEM_PATH_1_0", "/g"},
        {"OTHER_PATH", "/a/o"}}},
      {"python variables",
       {{"APPDIR", "/a"}, {"PATH", sys}, {"PYTHONHOME", "/a/usr"}, {"PYTHONDONTWRITEBYTECODE", "1"}},
       {{"PYTHONHOME", std::nullopt}, {"PYTHONDONTWRITEBYTECODE", std::nullopt}, {"APPDIR", "/a"}}},
      {"PYTHONHOME elsewhere stays",
       {{"APPDIR", "/a"}, {"PATH", sys}, {"PYTHONHOME", "/usr"}},
       {{"PYTHONHOME", "/usr"}}},
      {"no APPDIR: unchanged",
       {{"APPDIR", std::nullopt}, {"PATH", sys + "::/tmp/.mount_x/bin"}, {"PYTHONDONTWRITEBYTECODE", "1"}},
       {{"PATH", sys + "::/tmp/.mount_x/bin"}, {"PYTHONDONTWRITEBYTECODE", "1"}}},
      {"empty APPDIR: unchanged",
       {{"APPDIR", ""}, {"PATH", sys + "::"}, {"PYTHONDONTWRITEBYTECODE", "1"}},
       {{"PATH", sys + "::"}, {"PYTHONDONTWRITEBYTECODE", "1"}}},
  };
  for (const auto& k : cases) {
    // Declared inside the loop, so one case's scope ends before the next case sets its variables.
    ScopedEnv scoped;
    for (const auto& [name, value] : k.set) scoped.set(name, value);
    // Taken after the case's variables are set, so the comparison at the end can only fail through
    // a change made by the cleaning or the run.
    auto before = current_env();
    auto env = child_env(clean_child_env("env"));
    for (const auto& [name, value] : k.want) EXPECT_EQ(lookup(env, name), value) << k.name << ": " << name;
    EXPECT_EQ(current_env(), before) << k.name << ": our own environment changed";
  }
}

// The list is passed in directly, with its own APPDIR, and no child is started. Comparing whole
// vectors checks the order and also that APPDIR itself stays in the list.
TEST(CleanChildEnv, OrderOfTheEnvironmentIsKept) {
  std::vector<EnvEntry> env = {{"B", "1"}, {"APPDIR", "/a"}, {"PATH", "/a/bin:/bin"}, {"A", "2"}};
  std::vector<EnvEntry> want = {{"B", "1"}, {"APPDIR", "/a"}, {"PATH", "/bin"}, {"A", "2"}};
  EXPECT_EQ(env_without_appdir(env), want);
}

// Two scripts share one name and each prints where it lives, so the output tells which directory
// the lookup chose.
TEST(ChildRunner, ProgramIsFoundOnTheChildsOwnPath) {
  TempDir dir;
  auto bundled = dir.path / "mount" / "usr" / "bin";
  auto system = dir.path / "system" / "bin";
  quenzar::test::write_script(bundled / "quenzar-which", "echo bundled");
  quenzar::test::write_script(system / "quenzar-which", "echo system");
  ScopedEnv scoped;
  scoped.set("APPDIR", (dir.path / "mount").string());
  // The bundled directory comes first, so it wins unless the cleaning drops it for lying under
  // APPDIR.
  scoped.set("PATH", bundled.string() + ":" + system.string() + ":/usr/bin:/bin");

  auto cleaned = run_child_output(clean_child_env("quenzar-which"));
  ASSERT_TRUE(cleaned.ok());
  EXPECT_EQ(cleaned.value().out, "system\n");

  // The counterpart with the same variables but no cleaning: the bundled script wins, which shows
  // that the result above came from the cleaned PATH and not from the order of the directories.
  auto plain = run_child_output(plain_child("quenzar-which"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value().out, "bundled\n");

  // Found only under the AppImage: the cleaned child cannot start it.
  quenzar::test::write_script(bundled / "quenzar-only-bundled", "echo bundled");
  // A program that is not found is an error of the spawn itself, not a child that starts and then
  // exits with a failure status. The message is the system's text for ENOENT.
  auto missing = spawn_child(clean_child_env("quenzar-only-bundled"));
  ASSERT_TRUE(!missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

// The script travels as a single argument after -c, so the shell alone splits and expands it.
ChildCommand sh(const std::string& script) {
  ChildCommand c = plain_child("sh");
  c.args = {"-c", script};
  return c;
}

TEST(ChildRunner, ExitStatusSignalAndTimeLimit) {
  // A non-zero exit is still an ok result: the error side is for runs that gave no result, and the
  // status has to be read from exit. The two output streams are collected apart.
  auto status = run_child_output(sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(status.ok());
  const auto& o = status.value();
  EXPECT_EQ(o.exit.status, 3);
  EXPECT_FALSE(o.exit.success());
  EXPECT_EQ(o.out, "out\n");
  EXPECT_EQ(o.err, "err\n");

  // $$ is the shell's own pid, so the shell ends by the signal and has no exit status to report.
  auto killed = run_child_output(sh("kill -TERM $$"));
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed.value().exit.signal, SIGTERM);
  EXPECT_FALSE(killed.value().exit.success());

  // exec replaces the shell with sleep, so pid names the sleeping process itself and the kill
  // below leaves no sleep behind.
  auto slow = spawn_child(sh("exec sleep 30"));
  ASSERT_TRUE(slow.ok());
  pid_t pid = slow.value().pid;
  // nullopt here means that the time ran out with the child still running; it stays unreaped, so
  // its pid can be signalled next.
  EXPECT_EQ(wait_child(pid, std::chrono::milliseconds(50)), std::nullopt);
  kill(pid, SIGKILL);
  // The 10 s are far below the 30 s of the sleep, so a kill without effect would show as nullopt
  // instead of passing as a normal end.
  auto ended = wait_child(pid, std::chrono::seconds(10));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL);
}

TEST(ChildRunner, OutputRunWithALimit) {
  struct Case {
    const char* name;
    const char* script;
    bool ok;
    std::string out_or_error;
  } cases[] = {
      {"ends in time", "echo done", true, "done\n"},
      {"never ends", "exec sleep 30", false, "no result within 300 ms"},
      // Closing its output is not ending: the limit still holds.
      {"closes output and lingers", "exec >/dev/null 2>&1; sleep 30", false, "no result within 300 ms"},
  };
  for (const auto& k : cases) {
    auto started = std::chrono::steady_clock::now();
    auto r = run_child_output(sh(k.script), std::chrono::milliseconds(300));
    // 5 s leaves a slow machine ample room over the 300 ms limit, yet stays well under the 30 s
    // sleep, so a run that waited for the script to finish would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << k.name;
    ASSERT_EQ(r.ok(), k.ok) << k.name;
    // The ASSERT above has settled which side of the result exists, and the conditional reads only
    // that side.
    EXPECT_EQ(k.ok ? r.value().out : r.error().message(), k.out_or_error) << k.name;
  }
}
