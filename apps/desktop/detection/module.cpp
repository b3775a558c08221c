// The detection module: its command rows, the program's scan and workers, the screen-share
// watch started at set-up, and the exit step that ends the detection threads' work.
#include "apps/desktop/detection/module.hpp"

#include "apps/desktop/detection/detector_commands.hpp"
#include "apps/desktop/detection/detector_loop.hpp"
#include "apps/desktop/detection/event_gate.hpp"
#include "apps/desktop/detection/input_watch.hpp"
#include "apps/desktop/detection/scan.hpp"
#include "apps/desktop/detection/screen_share.hpp"
#include "platform/base/thread.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/runtime.hpp"
#include "platform/webview/state.hpp"

#include <memory>

namespace quenzar::detection {

namespace {

namespace net = boost::asio;
using core::CommandCall;
using core::CommandResult;

// What the module's steps and rows share; made once with the module.
struct Detection {
  EventGate gate;
  std::shared_ptr<ScreenShareControl> screen_share_control = std::make_shared<ScreenShareControl>();
};

std::shared_ptr<MeetingDetectorState> detector_state(const CommandCall& c) {
  return c.app->state().try_get<MeetingDetectorState>();
}

template <class T>
nlohmann::ordered_json json_array(const std::vector<T>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// The detector thread's scan: its context is made on the thread and stays there.
ScanFn program_scan() {
  auto ctx = std::make_shared<MeetingDetector>(init_meeting_detector());
  return [ctx] {
    auto apps = scan_meeting_apps(*ctx);
    return ScanResult{std::move(apps), ctx->mic_keys};
  };
}

DetectorWorkers program_workers(std::shared_ptr<MeetingDetectorState> state, std::shared_ptr<Detection> d) {
  EventSink sink = [d](std::string_view event, const nlohmann::ordered_json& payload) { d->gate.emit(event, payload); };
  return DetectorWorkers{
      // Nobody joins them: a stop clears `running` and returns at once; each thread ends at its next
      // look at the flag, and the state counts the ones still alive.
      [](std::string name, std::function<void()> body) {
        return base::start_outliving_thread({std::move(name)}, std::move(body));
      },
      [state, sink](std::uint64_t g) { run_meeting_detector(*state, g, program_scan, sink); },
      [state, sink](std::uint64_t g) { watch_default_input(*state, g, sink); },
  };
}

net::awaitable<CommandResult> snapshot_row(CommandCall c) {
  auto snapshot = get_meeting_detector_snapshot(*detector_state(c));
  if (!snapshot) co_return snapshot.error();
  co_return core::OrderedValue{json_array(snapshot.value())};
}

// One scan with a context of its own, on the blocking pool: it can wait (each wait bounded) on the
// sound server and on the X server.
net::awaitable<CommandResult> active_apps_row(CommandCall c) {
  auto apps = co_await fw::run_blocking(c.app->runtime(), [] {
    MeetingDetector ctx = init_meeting_detector();
    return scan_meeting_apps(ctx);
  });
  co_return core::OrderedValue{json_array(apps)};
}

}  // namespace

core::Module module() {
  auto d = std::make_shared<Detection>();
  core::Module m;
  m.name = "detection";
  m.events = {"meeting-app-detected", "meeting-app-updated", "meeting-app-mic-engaged", "meeting-app-mic-released",
              "meeting-app-ended",    "slack-huddle-ended",  "screen-share:changed",    "audio-route-changed"};
  m.build = [d](fw::App& app) {
    app.state().manage(std::make_shared<MeetingDetectorState>());
    app.state().manage(std::make_shared<ScreenShareState>());
    d->gate.open(app);
  };
  m.setup = [d](fw::App& app) -> Status {
    start_screen_share_watch(
        app.state().try_get<ScreenShareState>(), d->screen_share_control,
        [d](std::string_view event, const nlohmann::ordered_json& payload) { d->gate.emit(event, payload); });
    return Ok{};
  };
  m.exit = [d](fw::App* app) {
    // Detached threads may outlive the application: from here on they send nothing.
    d->gate.close();
    stop_screen_share_watch(*d->screen_share_control);
    if (app) {
      if (auto state = app->state().try_get<MeetingDetectorState>()) (void)stop_meeting_detection(*state);
    }
  };
  m.commands = {
      {"start_meeting_detection", core::AtOnceBody([d](const CommandCall& c) -> CommandResult {
         auto state = detector_state(c);
         return core::to_command_result(start_meeting_detection(*state, program_workers(state, d)));
       })},
      {"stop_meeting_detection", core::AtOnceBody([](const CommandCall& c) -> CommandResult {
         return core::to_command_result(stop_meeting_detection(*detector_state(c)));
       })},
      {"get_meeting_detector_snapshot", core::TaskBody([](CommandCall c) { return snapshot_row(std::move(c)); })},
      {"get_active_meeting_apps", core::TaskBody([](CommandCall c) { return active_apps_row(std::move(c)); })},
      {"get_screen_share_state", core::AtOnceBody([](const CommandCall& c) -> CommandResult {
         auto reading = read_screen_share_state(*c.app->state().try_get<ScreenShareState>());
         return core::OrderedValue{serialize_screen_share_state(reading.active, reading.coverage)};
       })},
  };
  return m;
}

}  // namespace quenzar::detection
