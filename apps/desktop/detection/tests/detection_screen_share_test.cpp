// The screen-share watch: the pw-dump reader over chosen outputs, the watch over fake pw-dump
// programs (casts coming and going, no output, no program, nesting too deep, a restart while a
// share runs), a real PipeWire server with a node named like a screen cast, and the pw-dump
// child ending with the program.
#include "apps/desktop/detection/pw_dump_reader.hpp"
#include "apps/desktop/detection/tests/detection_rig.hpp"
#include "apps/desktop/detection/screen_share.hpp"
#include "platform/base/gcc_false_warnings.hpp"
#include "platform/process/child_env.hpp"
#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

using namespace quenzar;
using namespace quenzar::detection;
using namespace quenzar::detection::testing;
using namespace std::chrono_literals;

namespace {

// One element as pw-dump prints it for a node. The texts are pasted in without escaping, so a name
// or class must hold no double quote or backslash; the tests that put the result into a shell
// script within single quotes rule out a single quote too. The default class is that of a screen
// cast, so passing another class makes a node with a cast's name that must not count.
std::string node(int id, const std::string& name, const std::string& cls = "Stream/Output/Video") {
  return R"({"id":)" + std::to_string(id) +
         R"(,"type":"PipeWire:Interface:Node","info":{"state":"running","props":{"media.class":")" + cls +
         R"(","node.name":")" + name + R"("}}})";
}
// The form in which a vanished object is reported: its id with "info" null and no type. The reader
// can therefore go only by the id when it takes the node out of its set.
std::string removed(int id) { return R"({"id":)" + std::to_string(id) + R"(,"info":null})"; }
// Builds exactly `depth` arrays inside one another, so nested(2) is "[[]]". Placed inside an outer
// array it reaches one level more: nested(127) there makes 128.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Reading {
  // Counts only arrays read to their end; one that breaks off in the middle is not included.
  std::size_t arrays = 0;
  std::vector<bool> active;  // after each array
};

// Runs the reader over a text as if it were a program's output. The set of casts starts empty and
// lives across the arrays, since later arrays carry only changes. The callback comes after each
// whole array, so what happens within one array shows only in its final effect.
Reading read_text(const std::string& text) {
  std::istringstream in(text);
  std::set<std::uint64_t> watched;
  Reading r;
  r.arrays = read_pw_dump(in, watched, [&] { r.active.push_back(!watched.empty()); });
  return r;
}

}  // namespace

// Input that is well formed but odd is skipped and reading goes on; input that is malformed, too
// deep or not an array ends the reading, and what follows is ignored even if valid.
TEST(PwDumpReader, FollowsScreenCastNodes) {
  // The two kinds of name follow different rules: "meta-screen-cast-src" has to match in full,
  // while the other is a beginning followed by a changing part. Hence the rows with
  // "meta-screen-cast-src-x" and a bare "kwin-screencast" expect no cast.
  const std::string gnome = node(40, "meta-screen-cast-src"), kde = node(41, "kwin-screencast-7");
  QUENZAR_GCC_FALSE_RESTRICT_BEGIN
  struct Case {
    const char* what;
    std::string text;
    std::size_t arrays;
    // One entry per array counted. In the row with a renamed node, id 40 joins and leaves the set
    // within one array, so the single entry is false.
    std::vector<bool> active;
  } cases[] = {
      {"two casts keep it active until both are gone",
       "[" + gnome + "]\n[" + kde + "]\n[" + removed(40) + "]\n[" + removed(41) + "]\n",
       4,
       {true, true, true, false}},
      {"a node that stops being a cast leaves the set",
       "[" + gnome + "][" + node(40, "meta-screen-cast-src", "Audio/Sink") + "]",
       2,
       {true, false}},
      {"a renamed node leaves it too", "[" + gnome + "," + node(40, "speakers") + "]", 1, {false}},
      {"other nodes, other classes and other objects are not casts",
       "[" + node(1, "kwin-screencast") + "," + node(2, "meta-screen-cast-src-x") + "," +
           node(3, "meta-screen-cast-src", "Video/Source") +
           R"(,{"id":4,"type":"PipeWire:Interface:Port","info":{"props":{"media.class":"Stream/Output/Video","node.name":"meta-screen-cast-src"}}}])",
       1,
       {false}},
      {"elements without an unsigned id are skipped",
       R"([{"id":-1,"type":"PipeWire:Interface:Node","info":{"props":{"media.class":"Stream/Output/Video","node.name":"meta-screen-cast-src"}}},)"
       R"({"id":2.0,"type":"PipeWire:Interface:Node","info":{"props":{"media.class":"Stream/Output/Video","node.name":"meta-screen-cast-src"}}},)"
       R"({"id":"3","type":"PipeWire:Interface:Node","info":{"props":{"media.class":"Stream/Output/Video","node.name":"meta-screen-cast-src"}}},)"
       R"(1,"x",[2],null])",
       1,
       {false}},
      {"props that are not an object, or info null on a typed node, change nothing",
       "[" + gnome + "]" +
           R"([{"id":40,"type":"PipeWire:Interface:Node","info":{"props":[]}},)"
           R"({"id":40,"type":"PipeWire:Interface:Node","info":null}])",
       2,
       {true, true}},
      {"a removal needs info null, not just a missing type",
       "[" + gnome + "]" + R"([{"id":40},{"id":40,"info":{}}])",
       2,
       {true, true}},
      {"the last of a repeated member counts",
       R"([{"id":5,"info":null,"type":"PipeWire:Interface:Node","info":{"props":{"node.name":"x","node.name":"meta-screen-cast-src","media.class":"Stream/Output/Video"}}}])",
       1,
       {true}},
      {"nesting of 128 levels is read",
       "[" + gnome + "," + nested(127) + "]" + "[" + removed(40) + "]",
       2,
       {true, false}},
      {"nesting of 129 levels ends the reading", "[" + gnome + "," + nested(128) + "]" + "[" + gnome + "]", 0, {}},
      {"a malformed value ends the reading", "[" + gnome + "] [{\"id\": ] [" + removed(40) + "]", 1, {true}},
      {"a value that is not an array ends the reading", "{\"id\":1} [" + gnome + "]", 0, {}},
      {"a number ends it too", "7 [" + gnome + "]", 0, {}},
      {"no output", "", 0, {}},
      {"white space only", " \n\t ", 0, {}},
  };
  QUENZAR_GCC_FALSE_WARNING_END
  for (const auto& c : cases) {
    auto r = read_text(c.text);
    EXPECT_EQ(r.arrays, c.arrays) << c.what;
    EXPECT_EQ(r.active, c.active) << c.what;
  }
}

namespace {

// The payload expected in an event. Objects of ordered_json compare with their members in order,
// so "active" has to come before "coverage" here as in what the watch sends.
nlohmann::ordered_json state_json(bool active, const char* coverage) {
  return {{"active", active}, {"coverage", coverage}};
}

// Looks at the state in /proc instead of sending signal 0, which would still succeed for a killed
// process that its parent has not yet reaped.
bool process_gone(pid_t pid) {
  // Zombies of other parents count as gone: only a running process keeps its state line.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("State:", 0) == 0) return line.find('Z') != std::string::npos;
  // Reached when the file could not be opened, because the process has left /proc, or when it has
  // no state line.
  return true;
}

// A watch on its own thread, over fake pw-dump programs found on a private PATH.
struct WatchRig {
  test::TempDir dir;
  test::ScopedEnv env;
  ScreenShareState state;
  ScreenShareControl control;
  // The sink handed to the watch keeps a pointer to this log, so the log must outlive the thread;
  // the destructor joins before the members go.
  EventLog sink;
  std::thread thread;
  // A plain bool written by the watch's thread. Read it only after joining that thread, since the
  // join is what orders the write before the read.
  bool returned = false;

  WatchRig() {
    // The private directory comes first so that the fake hides an installed pw-dump. The system
    // directories stay because the script itself needs cat and sleep.
    env.set("PATH", dir.path.string() + ":/usr/bin:/bin");
    state.coverage = Coverage::Partial;  // as the start sets it outside Wayland
  }
  // The stop has to come before the join, or the join would wait for a watch that nobody ended. A
  // test may have joined the thread itself or not started it at all, hence the check.
  ~WatchRig() {
    stop_screen_share_watch(control);
    if (thread.joinable()) thread.join();
  }
  // The fake's script: `run` counts its runs, so a script can behave differently each time.
  void fake(const std::string& body) {
    // The lines put before the body add one to the count in "runs" (a missing file counts as 0, so
    // the first run is 1) and store the shell's process id in "pid". Bodies end in `exec sleep`
    // where the program should stay alive: exec keeps the process id, so the stored one still
    // names the running process.
    test::write_script(dir.path / "pw-dump", "run=$(( $(cat " + (dir.path / "runs").string() +
                                                 " 2>/dev/null || echo 0) + 1 ))\necho $run > " +
                                                 (dir.path / "runs").string() + "\necho $$ > " +
                                                 (dir.path / "pid").string() + "\n" + body);
  }
  // Call fake() first: a watch that finds no pw-dump on its PATH ends at once. The flag decides
  // which coverage is reported once output arrives, "hiddenWhileSharing" with it and "partial"
  // without.
  void start(bool wayland = false) {
    thread = std::thread([this, wayland] {
      watch_screen_share(state, control, sink.sink(), wayland, ScreenShareOptions{"pw-dump", 50ms});
      returned = true;
    });
  }
  int runs() { return std::atoi(test::read_file(dir.path / "runs").c_str()); }
};

}  // namespace

// Five arrays but two events: the first cast turns the state on, the second cast, the empty array
// and the first removal leave it on, and only the removal of 41 turns it off.
TEST(ScreenShareWatch, CastsComeAndGo) {
  WatchRig rig;
  const std::string a = node(40, "meta-screen-cast-src"), b = node(41, "kwin-screencast-1");
  rig.fake("printf '%s\\n' '[" + a + "]' '[" + b + "]' '[]' '[" + removed(40) + "]' '[" + removed(41) +
           "]'\nexec sleep 30");
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.sink.size() == 2; }));
  // Leaves time for a surplus event to arrive; without the pause the check below could pass before
  // a third one was sent.
  std::this_thread::sleep_for(100ms);
  // One event per change: an array that changes nothing sends nothing.
  EXPECT_EQ(rig.sink.payloads_of("screen-share:changed"),
            (std::vector<nlohmann::ordered_json>{state_json(true, "partial"), state_json(false, "partial")}));
  // The script goes on sleeping after its output, so the watch has no reason to start it again.
  EXPECT_EQ(rig.runs(), 1);

  // A stop kills the running pw-dump and ends the watch.
  const pid_t child = std::stoi(test::read_file(rig.dir.path / "pid"));
  stop_screen_share_watch(rig.control);
  // Joined here and not left to the destructor, so that `returned` may be read.
  rig.thread.join();
  EXPECT_TRUE(rig.returned);
  EXPECT_TRUE(eventually([&] { return process_gone(child); }));
}

// A pw-dump that ends says nothing about the share, so losing it must not report the share as
// over. Run 1 gives active, run 2 changes only the coverage to "none", and the empty array of run
// 3 is a fresh view of the whole graph, which finally clears the share.
TEST(ScreenShareWatch, ARunningShareStaysActiveWhileTheWatchIsBlind) {
  WatchRig rig;
  // The first run sees a share and stops; the second prints nothing; the third sees no share.
  rig.fake("case $run in\n1) printf '%s\\n' '[" + node(40, "meta-screen-cast-src") +
           "]' ;;\n2) ;;\n*) echo '[]'; exec sleep 30 ;;\nesac");
  rig.start(/*wayland=*/true);
  ASSERT_TRUE(eventually([&] { return rig.sink.size() == 3; }));
  EXPECT_EQ(rig.sink.payloads_of("screen-share:changed"),
            (std::vector<nlohmann::ordered_json>{state_json(true, "hiddenWhileSharing"), state_json(true, "none"),
                                                 state_json(false, "hiddenWhileSharing")}));
}

// Three runs in a row end without output, yet the coverage drops to "none" in one event, because
// the later failures change nothing. The second event needs the empty array of run 4.
TEST(ScreenShareWatch, PipeWireUnreachableIsReportedOnce) {
  WatchRig rig;
  rig.fake("case $run in\n1|2|3) exit 0 ;;\n*) echo '[]'; exec sleep 30 ;;\nesac");
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.sink.size() == 2; }));
  EXPECT_GE(rig.runs(), 4);
  EXPECT_EQ(rig.sink.payloads_of("screen-share:changed"),
            (std::vector<nlohmann::ordered_json>{state_json(false, "none"), state_json(false, "partial")}));
}

// The cast after the deep value is valid, and the script keeps running after it. If the reader
// went on past the deep value, the first event would say active instead of "none".
TEST(ScreenShareWatch, NestingTooDeepCountsAsNoOutput) {
  WatchRig rig;
  rig.fake("printf '%s' '" + nested(129) + "[" + node(40, "meta-screen-cast-src") + "]'\nexec sleep 30");
  rig.start();
  // Waits for at least one event, and only the first is compared, so the test does not depend on
  // how often the watch tries again.
  ASSERT_TRUE(eventually([&] { return rig.sink.size() > 0; }));
  EXPECT_EQ(rig.sink.payloads_of("screen-share:changed")[0], state_json(false, "none"));
}

// Unlike a pw-dump that ends, one that cannot be found clears a share that was marked as running.
// The watch is called on the test's own thread, so the test gets past that call only if the watch
// returns without being stopped.
TEST(ScreenShareWatch, WithoutPwDumpTheWatchEnds) {
  WatchRig rig;  // an empty private PATH entry, then directories without pw-dump
  rig.env.set("PATH", rig.dir.path.string());
  {
    // The block releases the lock before the watch, which works on the same state, runs on this
    // thread.
    std::lock_guard lock(rig.state.mutex);
    rig.state.active = true;
  }
  watch_screen_share(rig.state, rig.control, rig.sink.sink(), false, ScreenShareOptions{"pw-dump", 50ms});
  EXPECT_EQ(rig.sink.payloads_of("screen-share:changed"),
            (std::vector<nlohmann::ordered_json>{state_json(false, "none")}));
}

// A session type of "wayland" or "x11" decides by itself, in whatever case. With another type or
// none, a WAYLAND_DISPLAY that is not empty means Wayland. This differs from the scan of meeting
// programs, where "X11" does not count as "x11".
TEST(ScreenShareWatch, SessionTypeIgnoresCase) {
  struct Case {
    std::optional<std::string> session, display;
    bool wayland;
  } cases[] = {
      {"wayland", std::nullopt, true}, {"Wayland", std::nullopt, true},     {"x11", "wayland-0", false},
      {"X11", "wayland-0", false},     {std::nullopt, "wayland-0", true},   {"tty", "wayland-0", true},
      {std::nullopt, "", false},       {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    env.set("XDG_SESSION_TYPE", c.session);
    env.set("WAYLAND_DISPLAY", c.display);
    EXPECT_EQ(screen_share_session_is_wayland(), c.wayland)
        << c.session.value_or("-") << " " << c.display.value_or("-");
  }
}

// The watch runs in a separate probe program that is killed with SIGKILL. That signal cannot be
// caught, so no destructor or handler of the probe can end pw-dump; the child has to go because
// its parent did.
TEST(ScreenShareWatch, PwDumpEndsWithTheProgram) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("PATH", dir.path.string() + ":/usr/bin:/bin");
  test::write_script(dir.path / "pw-dump", "echo $$ > " + (dir.path / "pid").string() + "\necho '[]'\nexec sleep 30");
  pid_t probe = fork();
  if (probe == 0) {
    execl(QUENZAR_SCREEN_SHARE_PROBE, QUENZAR_SCREEN_SHARE_PROBE, static_cast<char*>(nullptr));
    // Reached only if the exec failed. Leaving with _exit keeps the forked copy of the test
    // program from running on through the remaining tests.
    _exit(127);
  }
  ASSERT_GT(probe, 0);
  ASSERT_TRUE(eventually([&] { return !test::read_file(dir.path / "pid").empty(); }));
  std::this_thread::sleep_for(100ms);  // past the write of the pid: the script has exec'd sleep
  const pid_t child = std::stoi(test::read_file(dir.path / "pid"));
  // Without this check, a pw-dump that had already ended for another reason would let the last
  // expectation pass.
  EXPECT_FALSE(process_gone(child));
  kill(probe, SIGKILL);
  waitpid(probe, nullptr, 0);
  // The limit stays far below the script's sleep of 30 seconds, so the sleep running out cannot be
  // mistaken for the child being ended.
  EXPECT_TRUE(eventually([&] { return process_gone(child); }, 5s)) << "pw-dump outlived the program";
}

// A real PipeWire server in a private runtime directory, with a node named like GNOME's screen cast.
TEST(ScreenShareWatch, RealPipeWireScreenCastNode) {
  test::TempDir dir;
  test::ScopedEnv env;
  const auto runtime = dir.path / "run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  env.set("XDG_RUNTIME_DIR", runtime.string());
  // Left set, this could name another server; unset, clients use the default socket in the private
  // runtime directory.
  env.set("PIPEWIRE_REMOTE", std::nullopt);
  auto server = process::spawn_child([] {
    auto c = process::plain_child("pipewire");
    c.out = c.err = process::Stdio::Null;
    return c;
  }());
  ASSERT_TRUE(server.ok()) << server.error().full();
  // Ends the server on each way out of the test, including a failed ASSERT, which returns early.
  // It asks first and kills only after 3 seconds without an exit. Being declared before `join`, it
  // is destroyed after it, so the watch has stopped before its server goes.
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      if (!process::wait_child(pid, std::chrono::milliseconds(3000))) {
        kill(pid, SIGKILL);
        process::wait_child(pid);
      }
    }
  } stop{server->pid};
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(runtime / "pipewire-0"); }));

  ScreenShareState state;
  ScreenShareControl control;
  EventLog sink;
  std::thread watch([&] {
    watch_screen_share(state, control, sink.sink(), true, ScreenShareOptions{"pw-dump", 50ms});
  });
  // Declared right after the thread: a failed ASSERT below would otherwise destroy a thread that
  // can still be joined, which ends the whole program.
  struct Join {
    ScreenShareControl& control;
    std::thread& t;
    ~Join() {
      stop_screen_share_watch(control);
      t.join();
    }
  } join{control, watch};

  auto pw_cli = [](std::vector<std::string> args) {
    auto c = process::plain_child("pw-cli");
    c.args = std::move(args);
    auto r = process::run_child_output(std::move(c), std::chrono::milliseconds(5000));
    return r.ok() && r->exit.success();
  };
  // The first array of pw-dump is the whole graph: wait for it before adding the node.
  ASSERT_TRUE(eventually([&] { return read_screen_share_state(state).coverage == Coverage::HiddenWhileSharing; }));
  // pw-cli exits as soon as it has made the node. Without object.linger the node would go with the
  // client that created it, and the watch might not see it.
  ASSERT_TRUE(pw_cli({"create-node", "adapter",
                      "{ factory.name=support.null-audio-sink node.name=meta-screen-cast-src "
                      "media.class=Stream/Output/Video object.linger=true }"}));
  // Waits for the cast to be seen before destroying it, so that its coming and going reach the
  // watch as two changes.
  ASSERT_TRUE(eventually([&] { return read_screen_share_state(state).active; }));
  ASSERT_TRUE(pw_cli({"destroy", "meta-screen-cast-src"}));
  ASSERT_TRUE(eventually([&] { return !read_screen_share_state(state).active; }));
  // The first event comes from the coverage alone: the state was not preset as in WatchRig, so the
  // first array changes it while no share is running.
  EXPECT_EQ(sink.payloads_of("screen-share:changed"),
            (std::vector<nlohmann::ordered_json>{state_json(false, "hiddenWhileSharing"),
                                                 state_json(true, "hiddenWhileSharing"),
                                                 state_json(false, "hiddenWhileSharing")}));
}
