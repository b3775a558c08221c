// The daemon as a child process: held through a pidfd, stopped with SIGTERM then SIGKILL and
// reaped, never signalled once reaped (even when its pid is handed out again), and launched
// from a temporary installation. Runs inside fixtures/isolated.sh: a private process namespace
// (the test is its first process, so /proc lists only what it started) and a private network.
#include "apps/desktop/daemon/daemon_state.hpp"
#include "apps/desktop/daemon/health_record.hpp"
#include "apps/desktop/daemon/launch.hpp"
#include "apps/desktop/daemon/listener_owner.hpp"
#include "apps/desktop/daemon/module.hpp"
#include "apps/desktop/daemon/program_tasks.hpp"
#include "platform/process/owned_child.hpp"
#include "platform/webview/runtime.hpp"

#include "apps/desktop/daemon/tests/fake_daemon.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace quenzar::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process::OwnedChild;
using process::OwnedSpawn;
using Kind = DaemonHealthResult::Kind;

OwnedSpawn shell(const std::string& script) {
  return OwnedSpawn{"/bin/sh", {"-c", script}, process::current_env(), -1};
}

// Processes in this namespace other than the test itself, as "pid (state)".
std::vector<std::string> other_processes() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == getpid()) continue;
    std::ifstream stat(e.path() / "stat");
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    out.push_back(pid + " " + comm + " " + state);
  }
  return out;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// Nothing but the test left in its namespace, within `limit`. The test is the namespace's first
// process, so what a stopped daemon started ends up as its children: their remains are collected
// here (never a child the test still holds: those are reaped by their owners first).
bool none_left(std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (other_processes().empty()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

class DaemonProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::isolated()) << "run through fixtures/isolated.sh";
    ASSERT_EQ(getpid(), 1) << "the test must be the first process of its namespace";
  }
};

TEST_F(DaemonProcess, StopAsksFirstThenKillsAndReaps) {
  struct Case {
    const char* name;
    std::string script;  // writes $READY (no extra process) once its signal handling is in place
    std::string ended;
  };
  const Case cases[] = {
      {"leaves on SIGTERM", ": >\"$READY\"; exec sleep 30", "signal: 15 (SIGTERM)"},
      {"ignores SIGTERM", "trap '' TERM; : >\"$READY\"; exec sleep 30", "signal: 9 (SIGKILL)"},
      {"already gone", ": >\"$READY\"; exit 3", "exit status: 3"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    const fs::path ready = dir.path / "ready";
    fs::remove(ready);
    auto plan = shell(c.script);
    plan.env.emplace_back("READY", ready.string());
    auto child = OwnedChild::spawn(plan);
    ASSERT_TRUE(child) << c.name;
    EXPECT_TRUE(child->has_pidfd());
    for (int i = 0; i < 500 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(ready)) << c.name;
    if (c.ended.starts_with("exit")) {
      ASSERT_TRUE(child->wait_for(5s)) << c.name;
    }
    auto end = child->stop(2s, 5s);
    ASSERT_TRUE(end) << c.name;
    EXPECT_EQ(process::describe_child_end(*end), c.ended) << c.name;
    EXPECT_FALSE(alive(child->pid())) << c.name;
    EXPECT_EQ(waitpid(child->pid(), nullptr, WNOHANG), -1) << c.name;  // reaped: not our child any more
  }
  EXPECT_EQ(other_processes(), std::vector<std::string>{});
}

TEST_F(DaemonProcess, AReapedChildsPidHandedOutAgainIsNeverSignalled) {
  auto first = OwnedChild::spawn(shell("exit 0"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->wait_for(5s));
  const pid_t pid = first->pid();
  // Make the next process of this namespace get the same pid.
  std::optional<OwnedChild> second;
  for (int attempt = 0; attempt < 5 && !(second && second->pid() == pid); ++attempt) {
    if (second) second->stop(0ms, 2s);
    std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
    auto s = OwnedChild::spawn(shell("exec sleep 30"));
    ASSERT_TRUE(s);
    second.emplace(std::move(s).value());
  }
  ASSERT_EQ(second->pid(), pid) << "could not hand the pid out again";
  EXPECT_FALSE(first->signal(SIGKILL));
  EXPECT_TRUE(first->stop(10ms, 10ms));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second->try_wait()) << "the process that got the pid again was signalled";
  second->stop(0ms, 2s);

  // A child whose status someone else collected counts as ended, and is not signalled either.
  auto third = OwnedChild::spawn(shell("exit 4"));
  ASSERT_TRUE(third);
  ASSERT_EQ(waitpid(third->pid(), nullptr, 0), third->pid());
  auto end = third->try_wait();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->exit.status || end->exit.signal);
  EXPECT_FALSE(third->signal(SIGTERM));
}

TEST_F(DaemonProcess, TheSlotStopsWhatItHoldsAndStaysClosedOnceStopping) {
  DaemonState state;
  state.stop_limits = {200ms, 2s};
  auto first = spawn_into_slot(state, shell("trap '' TERM; exec sleep 30"));
  ASSERT_EQ(first.outcome, SlotSpawn::Outcome::Started);
  EXPECT_EQ(query_child(state, false).status, ChildStatus::Running);
  // A second start replaces the first only after stopping and reaping it.
  auto second = spawn_into_slot(state, shell("exec sleep 30"));
  ASSERT_EQ(second.outcome, SlotSpawn::Outcome::Started);
  EXPECT_FALSE(alive(first.pid));
  EXPECT_EQ(waitpid(first.pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(other_processes().size(), 1u);

  stop_daemon(state);
  EXPECT_FALSE(alive(second.pid));
  EXPECT_EQ(query_child(state, false).status, ChildStatus::None);
  auto late = spawn_into_slot(state, shell("exec sleep 30"));
  EXPECT_EQ(late.outcome, SlotSpawn::Outcome::Stopping);
  EXPECT_EQ(other_processes(), std::vector<std::string>{});

  DaemonState ended;
  auto quick = spawn_into_slot(ended, shell("exit 2"));
  ASSERT_EQ(quick.outcome, SlotSpawn::Outcome::Started);
  ChildQuery q;
  for (int i = 0; i < 200 && (q = query_child(ended, true)).status == ChildStatus::Running; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(q.status, ChildStatus::Exited);
  EXPECT_EQ(process::describe_child_end(*q.end), "exit status: 2");
  EXPECT_EQ(query_child(ended, true).status, ChildStatus::None);  // released
}

// A temporary installation: <root>/bin/quenzar-daemon runs the fake daemon on 8769, which writes
// the token file as the real one does; its runtime environment file sits in bin/resources.
struct Installation {
  test::TempDir dir;
  fs::path bin = dir.path / "bin";
  fs::path data = dir.path / "data";

  // `launch`: how the script starts the daemon's program (it replaces itself by default).
  explicit Installation(const std::string& extra = "", const std::string& launch = "exec node") {
    test::write_script(bin / "quenzar-daemon",
                       "echo \"LOG_LEVEL=$LOG_LEVEL API_URL=$API_URL\"\n" + launch +
                           " " QUENZAR_FAKE_DAEMON_JS
                           " --port 8769 --token tok --token-file \"$QUENZAR_DATA_DIR/ipc-token\" " +
                           extra);
    test::write_file(bin / "resources" / "daemon-runtime.env",
                     "export API_URL='https://api.example'\nLOG_LEVEL=warn\n");
  }

  LaunchContext context(DaemonState& state) const {
    LaunchContext c;
    c.state = &state;
    c.version = "1.2.0";
    c.health.token_path = data / "ipc-token";
    c.health.ports = {kFirstIpcPort, kSecondIpcPort};
    c.health.check_peer = [](int fd) { return check_listener_owner(fd); };
    c.places.exe_dir = bin;
    c.places.resource_dir = bin;
    c.data_dir = data;
    c.program_env = process::current_env();
    c.program_env.emplace_back("QUENZAR_DATA_DIR", data.string());
    c.program_env.emplace_back("NODE_PATH", QUENZAR_NODE_MODULES);
    return c;
  }
};

DaemonHealthResult wait_healthy(DaemonState& state, const LaunchContext& c) {
  DaemonHealthResult r;
  for (int i = 0; i < 100 && (r = check_and_remember(state, c.version, c.health)).kind != Kind::Healthy; ++i)
    std::this_thread::sleep_for(100ms);
  return r;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(DaemonProcess, LaunchedDaemonIsReusedAndTheExitStepLeavesNoneBehind) {
  Installation inst;
  DaemonState& state = program_daemon_state();
  const auto c = inst.context(state);
  EXPECT_EQ(start_daemon(c), LaunchNext::WaitForStart);
  EXPECT_EQ(wait_healthy(state, c), (DaemonHealthResult{Kind::Healthy, 8769}));
  EXPECT_EQ(test::read_file(inst.data / "daemon.log"), "LOG_LEVEL=warn API_URL=https://api.example\nPORTS 8769\n");
  EXPECT_EQ(mode_of(inst.data), 0700u);
  EXPECT_EQ(mode_of(inst.data / "daemon.log"), 0600u);
  const pid_t pid = query_child(state, false).status == ChildStatus::Running ? state.child->pid() : -1;
  ASSERT_GT(pid, 0);

  // A compatible daemon answering: nothing new is started, the child stays.
  EXPECT_EQ(start_daemon(c), LaunchNext::Monitor);
  EXPECT_EQ(state.child->pid(), pid);
  EXPECT_EQ(other_processes().size(), 1u);

  // The program's exit step.
  daemon::module().exit(nullptr);
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(other_processes(), std::vector<std::string>{});
  // Once stopping, a launch that finishes late starts nothing.
  EXPECT_EQ(start_daemon(c), LaunchNext::Nothing);
  EXPECT_EQ(other_processes(), std::vector<std::string>{});
}

// The daemon leads a process group of its own, and stopping it stops the group: a wrapper that
// keeps its shell, and helpers the daemon started in its group, would otherwise keep running (and keep its
// port, where the next start would find a "compatible daemon" it never stops).
TEST_F(DaemonProcess, TheExitStepEndsWhatTheDaemonStarted) {
  struct Case {
    const char* name;
    std::string launch;
    std::string extra;
  };
  const Case cases[] = {
      {"a wrapper that does not exec", "node", ""},
      {"a helper beside the daemon", "sleep 300 &\nexec node", ""},
      {"a helper left by a double fork, still in the group", "(sleep 300 &)\nexec node", ""},
      {"helpers that ignore SIGTERM", "trap '' TERM\nsleep 300 &\nnode", "--ignore-term"},
  };
  for (const auto& c : cases) {
    Installation inst(c.extra, c.launch);
    DaemonState state;
    state.stop_limits = {300ms, 2s};
    const auto ctx = inst.context(state);
    ASSERT_EQ(start_daemon(ctx), LaunchNext::WaitForStart) << c.name;
    ASSERT_EQ(wait_healthy(state, ctx).kind, Kind::Healthy) << c.name;
    const pid_t pid = state.child->pid();
    EXPECT_EQ(getpgid(pid), pid) << c.name;
    EXPECT_GE(other_processes().size(), 2u) << c.name;
    stop_daemon(state);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << c.name;  // reaped by its owner
    EXPECT_TRUE(none_left()) << c.name << ": " << ::testing::PrintToString(other_processes());
  }
}

// Live members of process group `pgid`, as "pid (state)"; the dead among our own children (what an
// ended daemon left to the namespace's first process) are collected first.
std::vector<std::string> group_members(pid_t pgid) {
  while (waitpid(-pgid, nullptr, WNOHANG) > 0) {
  }
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::read_file(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    if (group == pgid) out.push_back(name + " (" + state + ")");
  }
  return out;
}

template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

pid_t child_pid(DaemonState& state) {
  std::lock_guard lock(state.child_mutex);
  return state.child ? state.child->pid() : -1;
}

// A daemon that started a worker in its group and then died takes the worker with it, wherever its end is
// noticed: by the watch of a healthy daemon (which restarts it) or by the start-up watch (which
// counts a failed start). Nothing of its group is left once the next daemon runs, nor after the
// exit step.
TEST_F(DaemonProcess, ADeadDaemonsGroupGoesWithIt) {
  struct Case {
    const char* name;
    std::string launch;  // the script's lines before the fake daemon's path
    std::string extra;
    bool restarted;  // else: a failed start
  };
  // The first daemon notes its pid (its group's id), starts a worker and dies: soon after its
  // first health check (the restarted one stays), or before it answers at all.
  const Case cases[] = {
      {"dies after it was healthy",
       "sleep 300 &\nif [ -e \"$QUENZAR_DATA_DIR/first\" ]; then set --; else echo $$ >\"$QUENZAR_DATA_DIR/first\"; "
       "set -- --exit-after-state 200; fi\nexec node",
       "\"$@\"", true},
      {"dies before it answers", "echo $$ >\"$QUENZAR_DATA_DIR/first\"\nsleep 300 &\nexit 3 #", "", false},
  };
  for (const auto& c : cases) {
    Installation inst(c.extra, c.launch);
    DaemonState state;
    state.stop_limits = {300ms, 2s};
    fw::Runtime runtime{1, 2};
    auto p = std::make_shared<ProgramDaemon>();
    p->launch = inst.context(state);
    p->health_path = inst.data / "daemon-health.json";
    p->blocking = runtime.blocking_executor();
    p->spawn = [&runtime](boost::asio::awaitable<void> task) { runtime.spawn(std::move(task)); };
    p->repair_needed = [](std::uint32_t) {};
    runtime.spawn(launch_task(p, program_supervision(p)));

    const fs::path noted = inst.data / "first";
    ASSERT_TRUE(wait_until([&] { return test::read_file(noted).ends_with('\n'); }, 20s)) << c.name;
    const pid_t first = std::stoi(test::read_file(noted));
    if (c.restarted) {
      ASSERT_TRUE(wait_until([&] { return child_pid(state) > 0 && child_pid(state) != first; }, 30s)) << c.name;
      EXPECT_EQ(wait_healthy(state, p->launch).kind, Kind::Healthy) << c.name;
    } else {
      ASSERT_TRUE(wait_until([&] { return load_failed_start_count(p->health_path) == 1; }, 30s)) << c.name;
    }
    EXPECT_TRUE(wait_until([&] { return group_members(first).empty(); }, 5s))
        << c.name << ": " << ::testing::PrintToString(group_members(first));

    stop_daemon(state);  // the program's exit step
    EXPECT_TRUE(none_left()) << c.name << ": " << ::testing::PrintToString(other_processes());
  }
}

TEST_F(DaemonProcess, LaunchOutcomesWithoutAUsableDaemon) {
  struct Case {
    const char* name;
    std::function<void(Installation&, LaunchContext&)> arrange;
    LaunchNext want;
    bool child;
  };
  const Case cases[] = {
      {"external mode with nothing reachable", [](Installation&, LaunchContext& c) { c.external = true; },
       LaunchNext::Nothing, false},
      {"no executable anywhere", [](Installation& i, LaunchContext&) { fs::remove(i.bin / "quenzar-daemon"); },
       LaunchNext::Nothing, false},
      {"an executable that cannot start",
       [](Installation& i, LaunchContext&) {
         test::write_file(i.bin / "quenzar-daemon", "#!/nonexistent/interpreter\n");
       },
       LaunchNext::Nothing, false},
      {"a daemon ignoring SIGTERM is still stopped", [](Installation&, LaunchContext&) {}, LaunchNext::WaitForStart,
       true},
  };
  for (const auto& c : cases) {
    Installation inst("--ignore-term");
    DaemonState state;
    state.stop_limits = {300ms, 2s};
    auto ctx = inst.context(state);
    c.arrange(inst, ctx);
    EXPECT_EQ(start_daemon(ctx), c.want) << c.name;
    EXPECT_EQ(query_child(state, false).status != ChildStatus::None, c.child) << c.name;
    if (c.child) {
      EXPECT_EQ(wait_healthy(state, ctx).kind, Kind::Healthy) << c.name;
    }
    stop_daemon(state);
    EXPECT_EQ(other_processes(), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace quenzar::daemon
