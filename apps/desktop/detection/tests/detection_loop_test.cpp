// The detector loop's bookkeeping cycle by cycle, the commands over the shared state, and the
// threads' lifecycle: a stop followed at once by a start leaves one loop and one input watch, and
// nothing of an older run reaches the interface.
#include "apps/desktop/detection/detector_commands.hpp"
#include "apps/desktop/detection/detector_loop.hpp"
#include "apps/desktop/detection/event_gate.hpp"
#include "apps/desktop/detection/input_watch.hpp"
#include "apps/desktop/detection/tests/detection_rig.hpp"
#include "platform/base/thread.hpp"
#include "platform/webview/app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace quenzar;
using namespace quenzar::detection;
using namespace quenzar::detection::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::nullopt_t none = std::nullopt;

MeetingApp app(const char* key, std::optional<std::string> url = none, const char* name = nullptr) {
  return {name ? name : key, key, 7, std::move(url)};
}

// A cycle: what the scan found (a trailing "*" on a key: recording from the microphone).
ScanResult scan(std::vector<MeetingApp> apps, std::set<std::string> mic = {}) {
  return {std::move(apps), std::move(mic)};
}

std::string render(const DetectorEvent& e) {
  return std::string(e.name) + " " + e.app.app + "/" + e.app.bundle_id + "/" + std::to_string(e.app.pid) +
         (e.app.url ? "/" + *e.app.url : "");
}

// Runs the cycles and returns, per cycle, the events it sent.
std::vector<std::vector<std::string>> run_cycles(DetectorTables& t, const std::vector<ScanResult>& cycles) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : cycles) {
    out.emplace_back();
    for (const auto& e : apply_scan(t, c)) out.back().push_back(render(e));
  }
  return out;
}

std::vector<ScanResult> repeat(ScanResult s, int n) { return std::vector<ScanResult>(n, s); }

std::vector<ScanResult> concat(std::initializer_list<std::vector<ScanResult>> parts) {
  std::vector<ScanResult> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

using Events = std::vector<std::vector<std::string>>;

// Events of the cycles at the given 1-based positions; every other cycle must send nothing.
void expect_events(const Events& got, const std::map<std::size_t, std::vector<std::string>>& want, const char* what) {
  for (std::size_t i = 0; i < got.size(); ++i) {
    auto it = want.find(i + 1);
    EXPECT_EQ(got[i], it == want.end() ? std::vector<std::string>{} : it->second) << what << ", cycle " << i + 1;
  }
}

const std::string kMeetA = "https://meet.google.com/abc-defg-hij";
const std::string kMeetB = "https://meet.google.com/xyz-wxyz-xyz";

}  // namespace

TEST(DetectorBookkeeping, LifetimeRulesCycleByCycle) {
  const ScanResult empty = scan({});
  struct Case {
    const char* what;
    std::vector<ScanResult> cycles;
    std::map<std::size_t, std::vector<std::string>> events;
  } cases[] = {
      {"a program seen once ends in the third cycle without it",
       concat({{scan({app("zoom")})}, repeat(empty, 3)}),
       {{1, {"meeting-app-detected zoom/zoom/7"}}, {4, {"meeting-app-ended zoom/zoom/0"}}}},
      {"a program back before its third miss does not end",
       concat({{scan({app("zoom")})}, repeat(empty, 2), {scan({app("zoom")})}, repeat(empty, 2)}),
       {{1, {"meeting-app-detected zoom/zoom/7"}}}},
      {"a browser ends only in its twentieth missing cycle, releasing its microphone in the third",
       concat({{scan({app("chrome")}, {"chrome"})}, repeat(empty, 20)}),
       {{1, {"meeting-app-detected chrome/chrome/7", "meeting-app-mic-engaged chrome/chrome/7"}},
        {4, {"meeting-app-mic-released chrome/chrome/7"}},
        {21, {"meeting-app-ended chrome/chrome/0"}}}},
      {"a browser found again before its twentieth miss stays",
       concat({{scan({app("chrome")})}, repeat(empty, 19), {scan({app("chrome")})}, repeat(empty, 19)}),
       {{1, {"meeting-app-detected chrome/chrome/7"}}}},
      {"a program that vanishes with its microphone engaged ends without a release",
       concat({{scan({app("zoom")}, {"zoom"})}, repeat(empty, 3)}),
       {{1, {"meeting-app-detected zoom/zoom/7", "meeting-app-mic-engaged zoom/zoom/7"}},
        {4, {"meeting-app-ended zoom/zoom/0"}}}},
      {"a microphone silent for two cycles keeps its engaged state",
       concat({{scan({app("zoom")}, {"zoom"})},
               repeat(scan({app("zoom")}), 2),
               {scan({app("zoom")}, {"zoom"})},
               repeat(scan({app("zoom")}), 2)}),
       {{1, {"meeting-app-detected zoom/zoom/7", "meeting-app-mic-engaged zoom/zoom/7"}}}},
      {"a microphone silent for three cycles is released, and can engage again",
       concat({{scan({app("zoom")}, {"zoom"})}, repeat(scan({app("zoom")}), 3), {scan({app("zoom")}, {"zoom"})}}),
       {{1, {"meeting-app-detected zoom/zoom/7", "meeting-app-mic-engaged zoom/zoom/7"}},
        {4, {"meeting-app-mic-released zoom/zoom/7"}},
        {5, {"meeting-app-mic-engaged zoom/zoom/7"}}}},
      {"only a new meeting code updates",
       {scan({app("chrome", kMeetA, "Google Meet")}), scan({app("chrome", kMeetA, "Google Meet")}),
        scan({app("chrome", kMeetB, "Google Meet")}), scan({app("chrome", none, "Chrome")}),
        scan({app("chrome", "https://app.slack.com/client", "Chrome")}), scan({app("chrome", kMeetB, "Google Meet")})},
       {{1, {"meeting-app-detected Google Meet/chrome/7/" + kMeetA}},
        {3, {"meeting-app-updated Google Meet/chrome/7/" + kMeetB}}}},
      {"a Slack huddle in progress ends with the program",
       concat({{scan({app("slack")}, {"slack"})}, repeat(empty, 3)}),
       {{1, {"meeting-app-detected slack/slack/7", "meeting-app-mic-engaged slack/slack/7"}},
        {4, {"slack-huddle-ended slack/slack/0", "meeting-app-ended slack/slack/0"}}}},
      {"a huddle that ended before the program did is not reported again",
       concat({{scan({app("slack")}, {"slack"})}, repeat(scan({app("slack")}), 3), repeat(empty, 3)}),
       {{1, {"meeting-app-detected slack/slack/7", "meeting-app-mic-engaged slack/slack/7"}},
        {4, {"meeting-app-mic-released slack/slack/7"}},
        {7, {"meeting-app-ended slack/slack/0"}}}},
  };
  for (const auto& c : cases) {
    DetectorTables t;
    expect_events(run_cycles(t, c.cycles), c.events, c.what);
  }
}

TEST(DetectorBookkeeping, SnapshotOrderAndRememberedUrl) {
  DetectorTables t;
  (void)apply_scan(t, scan({app("zoom"), app("chrome", kMeetA, "Google Meet")}, {"zoom"}));
  (void)apply_scan(t, scan({app("zoom"), app("chrome", none, "Chrome")}, {"zoom"}));
  auto snap = snapshot_of(t);
  ASSERT_EQ(snap.size(), 2u);
  // The keys in their fixed order, as the page receives them.
  EXPECT_EQ(to_json(snap[0]).dump(), std::string(R"({"app":"Chrome","bundle_id":"chrome","pid":7,"url":")") + kMeetA +
                                         R"(","mic_engaged":false})");
  EXPECT_EQ(to_json(snap[1]).dump(), R"({"app":"zoom","bundle_id":"zoom","pid":7,"url":null,"mic_engaged":true})");
  forget_detections(t);
  EXPECT_TRUE(snapshot_of(t).empty());
}

namespace {

// Thread starts counted; the `fail_at`-th start fails.
struct FakeSpawner {
  int calls = 0;
  int fail_at = 0;
  Status operator()(std::string name, std::function<void()> body) {
    if (++calls == fail_at) return Error("Resource temporarily unavailable (os error 11)");
    return base::start_outliving_thread({std::move(name)}, std::move(body));
  }
};

// Scans that hand out scripted results, tagged with the number of the thread that made them;
// until released, every scan waits.
struct ScriptedScans {
  std::mutex mutex;
  std::condition_variable cv;
  int threads = 0;
  bool first_in_scan = false;
  bool released = false;
  std::vector<ScanResult> script;  // one per cycle; then the last one repeats

  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  }

  std::function<ScanFn()> maker() {
    return [this] {
      int index;
      {
        std::lock_guard lock(mutex);
        index = ++threads;
      }
      return ScanFn([this, index, cycle = std::size_t{0}]() mutable {
        std::unique_lock lock(mutex);
        if (index == 1) first_in_scan = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        ScanResult r = script.empty() ? scan({}) : script[std::min(cycle, script.size() - 1)];
        ++cycle;
        for (auto& a : r.apps) a.pid = static_cast<std::uint32_t>(index);
        return r;
      });
    };
  }
};

// Without a sound server the input watch waits on the state, so a stop ends it at once.
struct NoPulseServer {
  NoPulseServer() { setenv("PULSE_SERVER", "unix:/nonexistent/quenzar-test/native", 1); }
  ~NoPulseServer() { unsetenv("PULSE_SERVER"); }
};

// The detector with scripted scans and the real input watch. However a test ends, detection is
// stopped and its threads awaited: they refer to this state.
struct DetectorRig {
  NoPulseServer no_server;
  MeetingDetectorState state;
  FakeSpawner spawner;
  ScriptedScans scans;
  EventLog log;

  ~DetectorRig() {
    scans.release();
    (void)stop_meeting_detection(state);
    EXPECT_TRUE(all_ended());
  }

  DetectorWorkers workers(std::chrono::milliseconds period = 20ms, std::function<ScanFn()> make_scan = {},
                          EventSink sink = {}) {
    if (!make_scan) make_scan = scans.maker();
    if (!sink) sink = log.sink();
    return DetectorWorkers{
        std::ref(spawner),
        [this, make_scan, sink, period](std::uint64_t g) { run_meeting_detector(state, g, make_scan, sink, period); },
        [this, sink](std::uint64_t g) { watch_default_input(state, g, sink); },
    };
  }
  bool alive(int loops, int watches) {
    return eventually([&] { return state.loops_alive == loops && state.watches_alive == watches; });
  }
  bool all_ended() { return alive(0, 0); }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : log.events()) out.push_back(e.first);
    return out;
  }
};

}  // namespace

TEST(DetectorCommands, StartStopAndSnapshotOverTheSharedState) {
  DetectorRig rig;
  rig.scans.release();
  rig.scans.script = {scan({app("zoom")})};
  auto w = rig.workers();
  auto& state = rig.state;

  // A stop before any start answers null; nothing was detected.
  EXPECT_TRUE(stop_meeting_detection(state).ok());
  EXPECT_TRUE(get_meeting_detector_snapshot(state).value().empty());

  ASSERT_TRUE(start_meeting_detection(state, w).ok());
  EXPECT_EQ(rig.spawner.calls, 2);
  ASSERT_TRUE(start_meeting_detection(state, w).ok());  // already running: no new thread
  EXPECT_EQ(rig.spawner.calls, 2);
  ASSERT_TRUE(eventually([&] { return get_meeting_detector_snapshot(state).value().size() == 1; }));

  ASSERT_TRUE(stop_meeting_detection(state).ok());
  EXPECT_TRUE(get_meeting_detector_snapshot(state).value().empty());
  EXPECT_TRUE(rig.all_ended());

  ASSERT_TRUE(start_meeting_detection(state, w).ok());  // a start after a stop starts two threads
  EXPECT_EQ(rig.spawner.calls, 4);
}

TEST(DetectorCommands, ThreadThatCannotStartLeavesDetectionStopped) {
  for (int fail_at : {1, 2}) {
    DetectorRig rig;
    rig.scans.release();
    rig.spawner.fail_at = fail_at;
    auto w = rig.workers();
    auto r = start_meeting_detection(rig.state, w);
    ASSERT_FALSE(r.ok()) << fail_at;
    EXPECT_EQ(r.error().kind, core::CommandErrorKind::MeetingDetection);
    EXPECT_NE(r.error().message.find(fail_at == 1 ? "meeting detector" : "input watch"), std::string::npos)
        << r.error().message;
    EXPECT_NE(r.error().message.find("os error 11"), std::string::npos) << r.error().message;
    {
      DetectorLock lock(rig.state);
      EXPECT_FALSE(lock->running) << fail_at;
    }
    // The loop that did start (when the watch failed) ends; a later start works.
    EXPECT_TRUE(rig.all_ended()) << fail_at;
    ASSERT_TRUE(start_meeting_detection(rig.state, w).ok()) << fail_at;
    EXPECT_TRUE(rig.alive(1, 1)) << fail_at;
  }
}

TEST(DetectorCommands, PoisonedLockAnswersAnError) {
  DetectorRig rig;
  try {
    DetectorLock lock(rig.state);
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  auto w = rig.workers();
  for (auto r : {start_meeting_detection(rig.state, w), stop_meeting_detection(rig.state)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, core::CommandErrorKind::MeetingDetection);
    EXPECT_EQ(r.error().message, "poisoned lock: another task failed inside");
  }
  EXPECT_FALSE(get_meeting_detector_snapshot(rig.state).ok());
  EXPECT_EQ(rig.spawner.calls, 0);
}

TEST(DetectorLoop, EndToEndWithAShortPeriod) {
  DetectorRig rig;
  rig.scans.release();
  rig.scans.script = {scan({app("zoom")}, {"zoom"}), scan({app("zoom")}), scan({app("zoom")}), scan({app("zoom")}),
                      scan({})};
  ASSERT_TRUE(start_meeting_detection(rig.state, rig.workers(10ms)).ok());
  ASSERT_TRUE(eventually([&] { return rig.log.size() == 4; }));
  EXPECT_EQ(rig.event_names(), (std::vector<std::string>{"meeting-app-detected", "meeting-app-mic-engaged",
                                                         "meeting-app-mic-released", "meeting-app-ended"}));
  const auto events = rig.log.events();
  EXPECT_EQ(events[0].second.dump(), R"({"app":"zoom","bundle_id":"zoom","pid":1,"url":null})");
  EXPECT_EQ(events[3].second.dump(), R"({"app":"zoom","bundle_id":"zoom","pid":0,"url":null})");
}

TEST(DetectorLoop, QuickStopAndStartLeavesOneLoopAndOneWatch) {
  DetectorRig rig;
  rig.scans.script = {scan({app("zoom")})};
  auto w = rig.workers();
  auto& state = rig.state;

  ASSERT_TRUE(start_meeting_detection(state, w).ok());
  {
    // The first loop is inside its scan when the run it belongs to ends; every scan waits until
    // the last start, so only the last run may report.
    std::unique_lock lock(rig.scans.mutex);
    ASSERT_TRUE(rig.scans.cv.wait_for(lock, 5s, [&] { return rig.scans.first_in_scan; }));
  }
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop_meeting_detection(state).ok());
  ASSERT_TRUE(start_meeting_detection(state, w).ok());
  ASSERT_TRUE(stop_meeting_detection(state).ok());
  ASSERT_TRUE(start_meeting_detection(state, w).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  rig.scans.release();

  ASSERT_TRUE(rig.alive(1, 1));
  ASSERT_TRUE(eventually([&] { return rig.log.size() > 0; }));
  std::this_thread::sleep_for(150ms);  // several more cycles of the live loop
  EXPECT_EQ(state.loops_alive, 1);
  EXPECT_EQ(state.watches_alive, 1);
  auto events = rig.log.events();
  ASSERT_EQ(events.size(), 1u);  // one detection, from the live run only
  EXPECT_EQ(events[0].first, "meeting-app-detected");
  EXPECT_NE(events[0].second["pid"], 1) << "the scan of the stopped run reached the interface";
  ASSERT_EQ(get_meeting_detector_snapshot(state).value().size(), 1u);
}

TEST(DetectorLoop, AScanOrSendThatThrowsDoesNotEndTheLoop) {
  DetectorRig rig;
  std::atomic<int> scans_made{0}, sends{0};
  std::function<ScanFn()> make_scan = [&] {
    return ScanFn([&] {
      if (++scans_made == 1) throw std::runtime_error("scan failed");
      return scan({app("zoom")}, {"zoom"});
    });
  };
  EventSink sink = [&](std::string_view, const nlohmann::ordered_json&) {
    ++sends;
    throw std::runtime_error("send failed");
  };
  ASSERT_TRUE(start_meeting_detection(rig.state, rig.workers(10ms, make_scan, sink)).ok());
  // The failed scan is followed by more cycles; both events of the first good one were tried.
  ASSERT_TRUE(eventually([&] { return scans_made >= 4; }));
  EXPECT_EQ(sends, 2);  // detected and mic engaged; later cycles change nothing
  EXPECT_EQ(get_meeting_detector_snapshot(rig.state).value().size(), 1u);  // the tables kept the change
  ASSERT_TRUE(stop_meeting_detection(rig.state).ok());
  EXPECT_TRUE(rig.all_ended());  // before the scan and sink above go out of scope
}

TEST(DetectorEvents, TheProgramsSinkNeverWaitsOnTheMainThread) {
  // The main loop of this application never runs: a send that waited for it would hang.
  fw::App application(fw::AppSettings{"com.quenzar.detection-test", "Test", {}, std::nullopt, {}});
  EventGate gate;
  gate.open(application);
  auto sent = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3; ++i) gate.emit("meeting-app-detected", nlohmann::ordered_json{{"app", "Zoom"}});
  });
  EXPECT_EQ(sent.wait_for(5s), std::future_status::ready);
  gate.close();
  gate.emit("meeting-app-detected", nlohmann::ordered_json::object());  // after exit: dropped
}
