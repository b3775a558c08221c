// One scan of a desktop built for the test in a private PID namespace: processes with chosen
// names, real PulseAudio recording streams (live, from a monitor, corked), a virtual default
// input, and X11 windows with chosen titles, process ids and an active window.
#include "apps/desktop/detection/module.hpp"
#include "apps/desktop/detection/scan.hpp"
#include "apps/desktop/detection/tests/proc_rig.hpp"
#include "apps/desktop/detection/tests/x11_desk.hpp"
#include "apps/desktop/detection/x11_window.hpp"
#include "tests/rigs/own_xvfb.hpp"
#include "tests/rigs/test_support.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <ostream>
#include <thread>

namespace quenzar::detection {
void PrintTo(const MeetingApp& m, std::ostream* os) { *os << to_json(m).dump(); }
}  // namespace quenzar::detection

using namespace quenzar;
using namespace quenzar::detection;
using namespace quenzar::detection::testing;

namespace {

const std::string kFixture = QUENZAR_FIXTURE_PROCESS;
const std::string kMeetUrl = "https://meet.google.com/abc-defg-hij";
constexpr std::nullopt_t none = std::nullopt;

MeetingApp rec(const char* app, const char* key, pid_t pid, std::optional<std::string> url = none) {
  return {app, key, static_cast<std::uint32_t>(pid), std::move(url)};
}

struct Scanned {
  std::vector<MeetingApp> apps;
  std::set<std::string> mic;
};

Scanned scan_once() {
  MeetingDetector ctx = init_meeting_detector();
  auto apps = scan_meeting_apps(ctx);
  return {std::move(apps), ctx.mic_keys};
}

// Waits until PulseAudio lists a recording stream that `match` accepts.
void wait_for_stream(const std::function<bool(const pulse::RecordingStream&)>& match) {
  pulse::PulseClient client{"test", false, std::nullopt};
  ASSERT_TRUE(eventually([&] {
    auto streams = pulse::list_recording_streams(client);
    return streams && std::any_of(streams->begin(), streams->end(), match);
  }));
}

void wait_for_stream_of(pid_t pid) {
  wait_for_stream([pid](const auto& s) { return s.pid == static_cast<std::uint32_t>(pid); });
}

// A browser as Chromium runs it: a renderer helper (started first, so with the lower id) and the
// main process.
struct Browser {
  pid_t renderer, main;
  Browser(Procs& procs, const std::string& path) {
    renderer = procs.start(path, kFixture, {"--type=renderer", "--lang=en"});
    main = procs.start(path, kFixture);
  }
};

}  // namespace

TEST(Scan, AnEmptyDesktopHasNoMeetingApps) {
  Procs procs;
  procs.start("slackware", kFixture);  // a name that merely begins like a known one
  auto s = scan_once();
  EXPECT_TRUE(s.apps.empty());
  EXPECT_TRUE(s.mic.empty());
}

TEST(Scan, NamesComeFromCommExecutableAndFirstArgument) {
  test::TempDir dir;
  Procs procs;
  // The first argument: a path whose last component is the key.
  const pid_t zoom = procs.start("/opt/zoom/zoom", kFixture);
  // The executable alone: a deleted file, under another first argument and another comm.
  const auto teams_exe = dir.path / "teams-for-linux";
  std::filesystem::copy_file(kFixture, teams_exe);
  const pid_t teams = procs.start("launcher", teams_exe.string(), {}, {{"QUENZAR_FIXTURE_COMM", "launcher"}});
  std::filesystem::remove(teams_exe);
  ASSERT_TRUE(eventually([&] { return test::read_file("/proc/" + std::to_string(teams) + "/comm") == "launcher\n"; }));
  // The comm alone: the executable's file name, under another first argument.
  const auto webex_exe = dir.path / "CiscoCollabHost";
  std::filesystem::copy_file(kFixture, webex_exe);
  const pid_t webex = procs.start("collab", webex_exe.string());
  // A browser in the background: running, but neither recording nor showing a meeting.
  Browser chrome(procs, "/opt/google/chrome/chrome");

  auto s = scan_once();
  EXPECT_EQ(s.apps,
            (std::vector<MeetingApp>{rec("Zoom", "zoom", zoom), rec("Microsoft Teams", "teams-for-linux", teams),
                                     rec("Webex", "CiscoCollabHost", webex)}));
  EXPECT_TRUE(s.mic.empty());
}

TEST(Scan, ActiveBrowserWindowNamesTheMeeting) {
  Procs procs;
  X11Desk desk;
  Browser chrome(procs, "chrome");
  const pid_t other = procs.start("gedit", kFixture);

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<MeetingApp> want;
  } cases[] = {
      {"the active window of a renderer shows a Meet code",
       [&] { desk.activate(desk.add(chrome.renderer, "(1) Meet - abc-defg-hij - Google Chrome")); },
       {rec("Google Meet", "chrome", chrome.main, kMeetUrl)}},
      {"only the Latin-1 title is set",
       [&] { desk.activate(desk.add(chrome.main, "", "Meet - abc-defg-hij \xE9t\xE9")); },
       {rec("Google Meet", "chrome", chrome.main, kMeetUrl)}},
      {"the meeting window is not the active one",
       [&] {
         desk.add(chrome.renderer, "Meet - abc-defg-hij - Google Chrome");
         desk.activate(desk.add(other, "notes.txt"));
       },
       {}},
      {"the active window belongs to another program",
       [&] { desk.activate(desk.add(other, "Meet - abc-defg-hij")); },
       {}},
      {"a service page that is no meeting", [&] { desk.activate(desk.add(chrome.main, "Google Meet")); }, {}},
      {"the active window has no process id", [&] { desk.activate(desk.add(none, "Meet - abc-defg-hij")); }, {}},
  };
  for (const auto& c : cases) {
    desk.clear();
    c.arrange();
    EXPECT_EQ(scan_once().apps, c.want) << c.what;
  }

  desk.clear();
  desk.activate(desk.add(chrome.renderer, "Meet - abc-defg-hij"));
  test::ScopedEnv env;
  env.set("DISPLAY", std::nullopt);  // without a display only microphones and inputs count
  EXPECT_TRUE(scan_once().apps.empty());
}

TEST(Scan, RecordingStreamsEngageTheMicrophone) {
  Procs procs;
  const pid_t zoom = procs.start("zoom", kFixture);
  const pid_t chrome = procs.start("chrome", kFixture);
  const pid_t chrome_capture = procs.start("chrome", "pacat", {"--record", "--device=fakemic", "/dev/null"});
  const pid_t firefox = procs.start("firefox", "pacat", {"--record", "--device=spk.monitor", "/dev/null"});
  const pid_t edge = procs.start("msedge", kFixture, {}, {{"QUENZAR_FIXTURE_RECORD", "corked"}});
  const pid_t zoom_capture = procs.start("other", "pacat", {"--record", "/dev/null"},
                                         {{"PULSE_PROP_OVERRIDE", "application.process.binary=zoom"}});
  for (pid_t p : {chrome_capture, firefox, edge, zoom_capture}) wait_for_stream_of(p);
  wait_for_stream([&](const auto& s) { return s.pid == static_cast<std::uint32_t>(edge) && s.corked; });

  auto s = scan_once();
  // Chrome records through a process of its own; Zoom through a stream naming its executable.
  // Firefox records an output (a sink's monitor) and Edge's stream is corked: neither counts.
  EXPECT_EQ(s.apps, (std::vector<MeetingApp>{rec("Zoom", "zoom", zoom), rec("Chrome", "chrome", chrome)}));
  EXPECT_EQ(s.mic, (std::set<std::string>{"zoom", "chrome"}));
}

TEST(Scan, VirtualDefaultInputReportsEveryBrowser) {
  Procs procs;
  const pid_t chrome = procs.start("chrome", kFixture);
  const pid_t firefox = procs.start("firefox", kFixture);
  add_source("ZoomAudioDevice", "");
  pactl({"set-default-source", "ZoomAudioDevice"});
  auto s = scan_once();
  pactl({"set-default-source", "fakemic"});
  EXPECT_EQ(s.apps, (std::vector<MeetingApp>{rec("Chrome", "chrome", chrome), rec("Firefox", "firefox", firefox)}));
  EXPECT_TRUE(s.mic.empty());
  EXPECT_TRUE(scan_once().apps.empty());
}

TEST(Scan, OnWaylandStreamsAreKnownByTheirBinary) {
  Procs procs;
  const pid_t firefox = procs.start("firefox", kFixture);
  procs.start("pw-cat", "pacat", {"--record", "/dev/null"},
              {{"PULSE_PROP_OVERRIDE", "application.process.binary=firefox-bin application.process.id=none"}});
  wait_for_stream([](const auto& s) { return s.executable == "firefox-bin"; });
  test::ScopedEnv env;
  env.set("XDG_SESSION_TYPE", "x11");
  EXPECT_TRUE(scan_once().apps.empty());
  env.set("XDG_SESSION_TYPE", "X11");  // not "x11": the display variable decides
  env.set("WAYLAND_DISPLAY", "wayland-0");
  auto s = scan_once();
  EXPECT_EQ(s.apps, (std::vector<MeetingApp>{rec("Firefox", "firefox", firefox)}));
  EXPECT_EQ(s.mic, (std::set<std::string>{"firefox"}));
}

// The detector's own context keeps what it read of each process; it must notice when a process
// is no longer what it was.
TEST(Scan, AKeptContextNoticesChangedProcesses) {
  MeetingDetector ctx = init_meeting_detector();
  auto keys = [&] {
    std::vector<std::string> out;
    for (const auto& a : scan_meeting_apps(ctx)) out.push_back(a.bundle_id + "@" + std::to_string(a.pid));
    return out;
  };
  Procs procs;
  const auto at = [](const char* key, pid_t pid) { return std::string(key) + "@" + std::to_string(pid); };

  // An exec into another program keeps the process id.
  const pid_t launcher = procs.start("launcher", "bash", {"-c", "sleep 0.5; exec -a zoom " + kFixture});
  EXPECT_TRUE(keys().empty());
  ASSERT_TRUE(eventually([&] { return first_argument(launcher) == "zoom"; }));
  EXPECT_EQ(keys(), (std::vector<std::string>{at("zoom", launcher)}));

  // A process id used again, by a process of the same executable file.
  const pid_t first = procs.start("gedit", kFixture);
  (void)keys();
  kill(first, SIGKILL);
  process::wait_child(first);
  std::ofstream("/proc/sys/kernel/ns_last_pid") << first - 1;
  const pid_t second = procs.start("slack", kFixture);
  ASSERT_EQ(second, first) << "the process id was not used again";
  EXPECT_EQ(keys(), (std::vector<std::string>{at("zoom", launcher), at("slack", second)}));

  // The same file run again under another name shows only in its arguments: every entry is read
  // in full again within the refresh period.
  const pid_t reexec = procs.start("helper", kFixture, {}, {{"QUENZAR_FIXTURE_REEXEC_AS", "teams-for-linux"}});
  (void)keys();
  ASSERT_TRUE(eventually([&] { return first_argument(reexec) == "teams-for-linux"; }));
  bool seen = false;
  for (std::uint32_t i = 0; i <= kProcessRefreshCycles && !seen; ++i) {
    auto k = keys();
    seen = std::find(k.begin(), k.end(), at("teams-for-linux", reexec)) != k.end();
  }
  EXPECT_TRUE(seen);
}

TEST(Scan, ActiveAppsCommandScansOnTheBlockingPool) {
  Procs procs;
  const pid_t zoom = procs.start("zoom", kFixture);
  fw::App application(fw::AppSettings{"com.quenzar.detection-scan-test", "Test", {}, std::nullopt, {}});
  core::Module m = module();
  m.build(application);
  const core::CommandRow* row = nullptr;
  for (const auto& r : m.commands)
    if (r.name == "get_active_meeting_apps") row = &r;
  ASSERT_NE(row, nullptr);
  const auto& body = std::get<core::TaskBody>(row->body);
  core::CommandCall call{"get_active_meeting_apps", nlohmann::json::object(), "main", &application};
  auto answer = boost::asio::co_spawn(application.runtime().executor(), body(call), boost::asio::use_future);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(std::get<core::OrderedValue>(answer.get()).value.dump(),
            fmt::format(R"([{{"app":"Zoom","bundle_id":"zoom","pid":{},"url":null}}])", zoom));
  m.exit(&application);
}

// The active window's reads wait for the X server at most their limit, connecting included: a
// stopped server costs a scan that long (a call of get_active_meeting_apps holds a thread of the
// blocking pool no longer), and once it answers again so does the read.
TEST(ActiveWindow, AServerThatStopsAnsweringCostsAReadAtMostItsLimit) {
  using namespace std::chrono_literals;
  test::OwnXvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  test::ScopedEnv env;
  env.set("DISPLAY", x.display());
  X11Desk desk;
  desk.activate(desk.add(4242, "Meet - abc-defg-hij"));
  X11SessionPtr kept;
  ASSERT_TRUE(read_active_window(kept, 2s));

  x.stop();
  // A kept session, a session to make, and one more while that set-up still waits for the server.
  X11SessionPtr fresh, another;
  for (X11SessionPtr* session : {&kept, &fresh, &another}) {
    const auto started = std::chrono::steady_clock::now();
    auto read = std::async(std::launch::async, [session] { return read_active_window(*session, 1s); });
    const bool in_time = read.wait_for(10s) == std::future_status::ready;
    if (!in_time) x.resume();  // lets the read end, so that the test can
    ASSERT_TRUE(in_time);
    EXPECT_FALSE(read.get());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE(*session) << "a session the server stopped answering is dropped";
  }
  x.resume();
  std::optional<WindowTitle> again;
  for (int i = 0; i < 50 && !(again = read_active_window(kept, 2s)); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pid, 4242u);
  EXPECT_EQ(again->title, "Meet - abc-defg-hij");
}
