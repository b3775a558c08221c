// The audio module's device, permission and mute commands without a working sound server, the
// recording path, and the bounded wait on device work that never ends.
#include "apps/desktop/audio/device_commands.hpp"
#include "apps/desktop/audio/shared_probe.hpp"
#include "apps/desktop/audio/tests/devices_fixtures.hpp"
#include "tests/rigs/pulse_silent_server.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace quenzar::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using quenzar::test::open_fds;
using testing::LogCapture;
using testing::ModuleRig;
using testing::ServerEnv;
using testing::SilentServer;
using testing::value_of;

TEST(RecordingPath, NamedAfterTheLocalMinute) {
  std::tm march{};
  march.tm_year = 2026 - 1900;
  march.tm_mon = 2;
  march.tm_mday = 14;
  march.tm_hour = 9;
  march.tm_min = 5;
  std::tm december = march;
  december.tm_mon = 11;
  december.tm_mday = 31;
  december.tm_hour = 23;
  december.tm_min = 59;
  struct Case {
    std::string dir;
    std::tm time;
    std::string want;
  } cases[] = {
      {"/home/u/.local/share/app/logs", march, "/home/u/.local/share/app/logs/meeting-03-14-09-05.wav"},
      {"/logs/", december, "/logs/meeting-12-31-23-59.wav"},
      {"/lo\xffgs", march, "/lo\xEF\xBF\xBDgs/meeting-03-14-09-05.wav"},
      {"", march, "unknown: app log dir: no log directory"},
  };
  for (const auto& k : cases) {
    auto got = recording_path(k.dir, k.time);
    EXPECT_EQ(got ? got.value() : "unknown: " + got.error().message, k.want) << k.dir;
  }
}

TEST(RecordingPath, CommandAnswersAPathInTheLogDirectoryAndCreatesNothing) {
  ModuleRig rig;
  const std::string dir = rig.app->paths().app_log_dir;
  const json got = value_of(rig.call("audio_get_recording_path"));
  ASSERT_TRUE(got.is_string()) << got;
  const fs::path path = got.get<std::string>();
  EXPECT_EQ(path.parent_path(), dir);
  EXPECT_EQ(path.filename().string().size(), std::string("meeting-03-14-09-05.wav").size()) << path;
  EXPECT_FALSE(fs::exists(dir));
}

TEST(DeviceCommands, FixedAnswers) {
  LogCapture log;
  ModuleRig rig;
  struct Case {
    const char* name;
    json want;
  } cases[] = {
      {"audio_check_microphone_permission", 1},
      {"audio_check_full_disk_access_permission", 1},
      {"check_accessibility_permission", 1},
      {"audio_request_system_audio_permission", false},
      {"audio_open_full_disk_access_settings", nullptr},
      {"audio_open_system_audio_settings",
       "unsupportedPlatform: system audio recording has no settings page outside macOS"},
  };
  for (const auto& k : cases) {
    const json got = value_of(rig.call(k.name));
    EXPECT_EQ(got, k.want) << k.name;
    // Numbers are answered as integers.
    if (k.want.is_number()) {
      EXPECT_TRUE(got.is_number_integer()) << k.name;
    }
  }
  EXPECT_TRUE(log.wait_for_line_ending(
      "[INFO][quenzar_hud_lib::audio] [audio_permission] TCC request returned already_granted=false", 0ms));
}

// Commands that talk to the sound server or open a device run as tasks, never on the main thread.
TEST(DeviceCommands, CommandsThatWaitRunAsTasks) {
  ModuleRig rig;
  for (const char* name :
       {"audio_list_devices", "audio_list_output_devices", "audio_default_input_muted", "audio_unmute_default_input",
        "audio_check_system_audio_permission", "audio_request_microphone_permission"})
    EXPECT_TRUE(rig.is_task(name)) << name;
}

// Without a server (nothing listening) and with one that never answers: the same answers, each
// within the bounded waits, and no connection left behind.
TEST(DeviceCommands, MuteAndPermissionWithoutAWorkingServer) {
  SilentServer silent;
  const fs::path nowhere = silent.dir / "nothing-here";
  struct Case {
    const char* name;
    std::string server;
    std::string connect_error;
  } cases[] = {
      {"no server", "unix:" + nowhere.string(), "pulse connect: "},
      {"silent server", silent.address(), "pulse connect: no answer"},
  };
  for (const auto& k : cases) {
    LogCapture log;
    ServerEnv env(k.server);
    ModuleRig rig;
    rig.call("audio_check_system_audio_permission");  // libpulse's own one-time set-up
    const std::size_t fds = open_fds();
    EXPECT_EQ(value_of(rig.call("audio_default_input_muted")), nullptr) << k.name;
    const json unmute = value_of(rig.call("audio_unmute_default_input"));
    EXPECT_TRUE(unmute.get<std::string>().starts_with("unknown: unmute default input: " + k.connect_error))
        << k.name << ": " << unmute;
    EXPECT_EQ(value_of(rig.call("audio_check_system_audio_permission")), 0) << k.name;
    EXPECT_TRUE(log.wait_for_line_ending("[audio_permission] TCC preflight \u2192 Unknown", 0ms)) << k.name;
    EXPECT_EQ(open_fds(), fds) << k.name;
  }
}

// Work that never ends (a device behind a hung sound server) holds one thread, however often it
// is asked for, and each caller gets its answer at the limit.
TEST(SharedProbe, CallersGiveUpAtTheLimitAndShareOneRun) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto runs = std::make_shared<std::atomic<int>>(0);
  SharedProbe<int> probe("probe-test", [gate, runs] {
    const int n = ++*runs;
    std::unique_lock lock(gate->m);
    gate->cv.wait(lock, [&] { return gate->open; });
    return n;
  });
  // The test's own event loop: a caller has joined once poll() returns with it parked.
  boost::asio::io_context io;
  auto ask = [&](std::chrono::milliseconds limit) {
    auto f = boost::asio::co_spawn(io, probe.run(io.get_executor(), limit), boost::asio::use_future);
    io.restart();
    io.poll();
    return f;
  };
  auto settle = [&](std::future<Result<int>>& f) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (f.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_one_for(10ms);
    }
    return f.wait_for(0s) == std::future_status::ready;
  };

  auto first = ask(50ms), second = ask(50ms);
  for (auto* f : {&first, &second}) {
    ASSERT_TRUE(settle(*f));
    auto r = f->get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "no answer within 50 ms");
  }
  EXPECT_EQ(runs->load(), 1);

  // A caller that comes while the run is under way gets its result when it ends.
  auto waiting = ask(5s);
  {
    std::lock_guard lock(gate->m);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(settle(waiting));
  auto shared = waiting.get();
  ASSERT_TRUE(shared.ok()) << shared.error().full();
  EXPECT_EQ(shared.value(), 1);

  // The next call after that starts a new run.
  auto next = ask(5s);
  ASSERT_TRUE(settle(next));
  EXPECT_EQ(next.get().value(), 2);
}

}  // namespace
}  // namespace quenzar::audio
