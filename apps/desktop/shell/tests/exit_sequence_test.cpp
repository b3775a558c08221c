// The exit sequence: the run is marked clean before any module's exit step, the steps run in
// reverse list order and only once, and a later exit event marks the run again and goes no
// further. The once-only rests on a process-wide flag: CTest runs each case in a process of its own.
#include "apps/desktop/crash/heartbeat.hpp"
#include "apps/desktop/shell/modules.hpp"
#include "apps/desktop/shell/setup.hpp"

#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace quenzar;
using quenzar::shell::run_exit_sequence;
namespace fs = std::filesystem;

TEST(ExitSequence, MarksTheRunCleanThenRunsTheModuleStepsBackwardsOnce) {
  test::TempDir t;
  test::ScopedEnv env;
  env.set("QUENZAR_DATA_DIR", t.path.string());
  const fs::path heartbeat = t.path / "hud-heartbeat.json";

  // Each step notes its module and what the heartbeat said when it ran.
  std::vector<std::string> steps;
  auto module = [&](std::string_view name, bool with_exit_step) {
    core::Module m;
    m.name = name;
    if (with_exit_step)
      m.exit = [&steps, &heartbeat, name](fw::App* app) {
        auto beat = crash_reports::decode_heartbeat(test::read_file(heartbeat));
        steps.push_back(std::string(name) + (beat && beat->clean_exit ? " clean" : " unmarked") +
                        (app ? "" : " no-app"));
      };
    return m;
  };
  const std::vector<core::Module> modules = {module("first", true), module("no-step", false), module("last", true)};

  run_exit_sequence(nullptr, modules);  // as after a failed build
  EXPECT_EQ(steps, (std::vector<std::string>{"last clean no-app", "first clean no-app"}));

  fs::remove(heartbeat);
  run_exit_sequence(nullptr, modules);  // the exit event after the exit request
  EXPECT_EQ(steps.size(), 2u) << "a module's exit step ran twice";
  auto beat = crash_reports::decode_heartbeat(test::read_file(heartbeat));
  ASSERT_TRUE(beat) << "the second exit event wrote no heartbeat";
  EXPECT_TRUE(beat->clean_exit);
}

// A recording and its meeting log are whole before the daemon's stop, which may take its whole
// grace period and during which the session may be killed.
TEST(ExitSequence, TheProgramStopsTheCaptureBeforeTheDaemon) {
  std::vector<std::string_view> exit_order;
  const auto& modules = shell::program_modules();
  for (auto it = modules.rbegin(); it != modules.rend(); ++it)
    if (it->exit) exit_order.push_back(it->name);
  const auto capture = std::find(exit_order.begin(), exit_order.end(), "audio");
  const auto daemon = std::find(exit_order.begin(), exit_order.end(), "daemon");
  ASSERT_NE(capture, exit_order.end());
  ASSERT_NE(daemon, exit_order.end());
  EXPECT_LT(capture, daemon);
}
