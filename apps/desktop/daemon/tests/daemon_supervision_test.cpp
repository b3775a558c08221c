// The supervision policy on a clock of the test's own: every sleep advances it at once, so
// minutes of watching run in microseconds. The hooks script what the daemon does.
#include "apps/desktop/daemon/health_record.hpp"
#include "apps/desktop/daemon/program_tasks.hpp"
#include "apps/desktop/daemon/supervision.hpp"
#include "platform/webview/runtime.hpp"

#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>

namespace quenzar::daemon {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Kind = DaemonHealthResult::Kind;

struct Rig {
  test::TempDir dir;
  DaemonState state;
  Clock::time_point clock = Clock::time_point{} + 1000h;
  std::vector<Millis> sleeps;
  int restarts = 0;
  std::vector<std::uint32_t> repair_events;
  // Scripts: the front is used and popped; the last entry stays for every later call.
  std::deque<DaemonHealthResult> health{{Kind::Unreachable, 0}};
  std::deque<ChildStatus> child{ChildStatus::None};
  std::deque<bool> probe{true};
  std::size_t stop_after_sleeps = 100000;  // sets the stopping flag after this many sleeps
  std::shared_ptr<Supervision> s = std::make_shared<Supervision>();

  template <class T>
  static T next(std::deque<T>& q) {
    T v = q.front();
    if (q.size() > 1) q.pop_front();
    return v;
  }

  Rig() {
    s->state = &state;
    s->health_path = dir.path / "daemon-health.json";
    s->ports = {kFirstIpcPort, kSecondIpcPort};
    s->now = [this] { return clock; };
    s->sleep = [this](Millis d) { return advance(this, d); };
    s->check_health = [this] { return value(next(health)); };
    s->probe = [this](std::uint16_t) { return value(next(probe)); };
    s->query_child = [this](bool release) {
      auto status = next(child);
      if (status == ChildStatus::Exited) {
        if (release) child = {ChildStatus::None};
        return value(ChildQuery{status, process::ChildEnd{{1, std::nullopt}, false}});
      }
      return value(ChildQuery{status, std::nullopt});
    };
    s->blocking = [](std::function<void()> f) { return inline_call(std::move(f)); };
    s->restart = [this] { ++restarts; };
    s->repair_needed = [this](std::uint32_t n) { repair_events.push_back(n); };
  }

  static net::awaitable<void> advance(Rig* r, Millis d) {
    r->sleeps.push_back(d);
    r->clock += d;
    if (r->sleeps.size() >= r->stop_after_sleeps) r->state.stopping = true;
    co_return;
  }
  template <class T>
  static net::awaitable<T> value(T v) {
    co_return v;
  }
  static net::awaitable<void> inline_call(std::function<void()> f) {
    f();
    co_return;
  }

  void run(net::awaitable<void> task) {
    net::io_context io;
    net::co_spawn(io, std::move(task), net::detached);
    io.run();
  }
  void monitor() { run(monitor_daemon(s)); }
  void start_watch() { run(start_daemon_and_wait(s)); }
  Millis last_sleep() const { return sleeps.empty() ? Millis(0) : sleeps.back(); }
};

TEST(Monitor, RestartsAQuickDeathAfterGrowingDelaysThenGivesUp) {
  Rig r;
  std::vector<Millis> delays;
  for (int death = 1; death <= 6; ++death) {
    r.child = {ChildStatus::Exited};
    r.sleeps.clear();
    r.monitor();
    ASSERT_GE(r.sleeps.size(), 1u);
    EXPECT_EQ(r.sleeps.front(), kMonitorInterval);  // the first check comes 2 s after the start
    if (r.sleeps.size() == 2) delays.push_back(r.sleeps.back());
  }
  EXPECT_EQ(delays, (std::vector<Millis>{1s, 2s, 4s, 8s, 16s}));
  EXPECT_EQ(r.restarts, 5);  // the sixth death is not restarted
}

TEST(Monitor, ADaemonThatLivedFiveMinutesStartsANewSeries) {
  Rig r;
  r.state.restarts = 4;
  // Running for 150 checks (300 s), then dead.
  r.child = std::deque<ChildStatus>(150, ChildStatus::Running);
  r.child.push_back(ChildStatus::Exited);
  r.monitor();
  EXPECT_EQ(r.last_sleep(), 1s);
  EXPECT_EQ(r.state.restarts, 1u);
  EXPECT_EQ(r.restarts, 1);
}

TEST(Monitor, AReusedDaemonIsRestartedAfterThreeMissedProbesInARow) {
  struct Case {
    const char* name;
    std::deque<bool> probes;  // one entry per port probed
    std::size_t checks;       // checks made before the restart
  };
  const Case cases[] = {
      {"gone at once", {false}, 3},
      {"answering on the second port", {false, true, false}, 3 + 1},
      {"back once in between", {false, false, false, true, false}, 2 + 3},
  };
  for (const auto& c : cases) {
    Rig r;
    r.probe = c.probes;
    r.monitor();
    EXPECT_EQ(r.restarts, 1) << c.name;
    ASSERT_EQ(r.sleeps.size(), c.checks + 1) << c.name;  // the checks, then the 1 s delay
    EXPECT_EQ(r.last_sleep(), 1s) << c.name;
  }
}

TEST(Monitor, AChildThatRunsButNoLongerAnswersIsNeverRestarted) {
  Rig r;
  r.child = {ChildStatus::Running};
  r.probe = {false};
  r.stop_after_sleeps = 500;
  r.monitor();
  EXPECT_EQ(r.restarts, 0);
  EXPECT_EQ(r.sleeps.size(), 500u);
}

TEST(Monitor, StoppingEndsEveryTaskWithoutARestart) {
  Rig r;
  r.child = {ChildStatus::Exited};
  r.stop_after_sleeps = 2;  // during the delay before the restart
  r.monitor();
  EXPECT_EQ(r.restarts, 0);
  Rig before;
  before.state.stopping = true;
  before.child = {ChildStatus::Exited};
  before.monitor();
  EXPECT_EQ(before.restarts, 0);
  EXPECT_EQ(before.sleeps.size(), 1u);
}

TEST(StartWatch, AHealthyStartClearsTheRecordAndIsWatched) {
  Rig r;
  write_daemon_health(r.s->health_path, 7);
  r.health = {{Kind::Unreachable, 0}, {Kind::Occupied, 8769}, {Kind::Healthy, 8779}};
  r.child = {ChildStatus::Running};
  r.stop_after_sleeps = 4;  // two retries, then the monitor's first two checks
  r.start_watch();
  EXPECT_EQ(load_failed_start_count(r.s->health_path), 0u);
  EXPECT_EQ(r.sleeps, (std::vector<Millis>{kStartRetry, kStartRetry, kMonitorInterval, kMonitorInterval}));
  EXPECT_TRUE(r.repair_events.empty());
}

TEST(StartWatch, FailedStartsAreCountedAndTheSecondAsksForARepair) {
  Rig r;
  r.child = {ChildStatus::Running};
  r.start_watch();
  // Twenty seconds of retries every half second, then the failure.
  EXPECT_EQ(r.sleeps.size(), 40u);
  EXPECT_EQ(load_failed_start_count(r.s->health_path), 1u);
  EXPECT_TRUE(r.repair_events.empty());

  Rig next;  // the next run of the program, same record
  next.s->health_path = r.s->health_path;
  next.child = {ChildStatus::Running};
  next.start_watch();
  EXPECT_EQ(load_failed_start_count(r.s->health_path), 2u);
  EXPECT_EQ(next.repair_events, (std::vector<std::uint32_t>{2}));
}

TEST(StartWatch, AChildThatEndsIsCountedWithoutWaitingForTheDeadline) {
  Rig r;
  r.child = {ChildStatus::Running, ChildStatus::Exited};
  r.start_watch();
  EXPECT_EQ(r.sleeps.size(), 1u);
  EXPECT_EQ(load_failed_start_count(r.s->health_path), 1u);
  EXPECT_EQ(r.restarts, 0);  // nothing restarts a failed start
}

TEST(StartWatch, StoppingIsNotAFailedStart) {
  Rig r;
  r.child = {ChildStatus::Running};
  r.stop_after_sleeps = 3;
  r.start_watch();
  EXPECT_FALSE(std::filesystem::exists(r.s->health_path));
}

// The program's wiring: a restart the watch asks for is a new launch with the same hooks, and what
// the tasks share goes with the last of them (nothing in it holds itself alive).
TEST(ProgramTasks, ARestartLaunchesAgainAndTheLastTaskFreesWhatTheyShare) {
  fw::Runtime runtime{1, 1};
  DaemonState state;
  std::vector<net::awaitable<void>> spawned;
  auto p = std::make_shared<ProgramDaemon>();
  p->launch.state = &state;
  p->launch.external = true;  // with no port to try, a launch ends at once
  p->blocking = runtime.blocking_executor();
  p->spawn = [&spawned](net::awaitable<void> task) { spawned.push_back(std::move(task)); };
  p->repair_needed = [](std::uint32_t) {};
  auto s = program_supervision(p);
  const std::weak_ptr<const ProgramDaemon> p_alive = p;
  const std::weak_ptr<const Supervision> s_alive = s;

  s->restart();
  ASSERT_EQ(spawned.size(), 1u);
  p.reset();
  s.reset();
  EXPECT_FALSE(p_alive.expired());
  EXPECT_FALSE(s_alive.expired());
  net::co_spawn(runtime.executor(), std::move(spawned.front()), net::use_future).get();
  spawned.clear();
  EXPECT_TRUE(p_alive.expired());
  EXPECT_TRUE(s_alive.expired());
}

}  // namespace
}  // namespace quenzar::daemon
