// The audio area's module: its managed state, its services and its command rows.
#include "apps/desktop/audio/module.hpp"

#include "apps/desktop/audio/audio_state.hpp"
#include "apps/desktop/audio/audio_wiring.hpp"
#include "apps/desktop/audio/capture_config.hpp"
#include "apps/desktop/audio/commands.hpp"
#include "apps/desktop/audio/device_commands.hpp"
#include "apps/desktop/audio/prune.hpp"
#include "apps/desktop/audio/relay_reader.hpp"
#include "apps/desktop/audio/settings_programs.hpp"
#include "apps/desktop/audio/shared_probe.hpp"
#include "apps/desktop/core/data_dir.hpp"
#include "platform/log/log.hpp"
#include "platform/pulse/default_source.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/runtime.hpp"
#include "platform/webview/state.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>

namespace quenzar::core {

// Connects audio capture to the application: it supplies the managed state, the hooks for build,
// setup and exit, and the table of commands. build registers an idle AudioState and fills a shared
// services slot; after that the capture commands fetch the state from the app on each call, and
// audio_start also reads the slot. Device queries go through probes with a time limit, and sound
// server queries go to the blocking pool, so neither holds up the thread that runs the commands.
// This decoder turns a JSON value into the CaptureConfig that audio_start needs.
template <>
struct ArgDecoder<audio::CaptureConfig> {
  static Decoded<audio::CaptureConfig> decode(const nlohmann::json& v) {
    auto r = audio::decode_capture_config(v);
    if (!r) return Problem(r.error().full());
    return std::move(r).value();
  }
};

}  // namespace quenzar::core

namespace quenzar::audio {

namespace {

namespace net = boost::asio;
using core::CommandCall;
using core::CommandResult;

// Made once when the application is assembled; the rows hold it.
using ServicesSlot = std::shared_ptr<std::shared_ptr<const AudioServices>>;

// Looked up on each call, because the rows are built before build has registered the state.
std::shared_ptr<AudioState> audio_state(const CommandCall& c) { return c.app->state().try_get<AudioState>(); }

// The parameters are taken by value: the coroutine outlives the lambda that starts it, so
// references to that lambda's arguments would dangle after the first suspension.
net::awaitable<CommandResult> start_row(ServicesSlot services, CommandCall c) {
  QUENZAR_CO_ARG(CaptureConfig, config, c, "config");
  auto executor = co_await net::this_coro::executor;
  // The slot is read now, not when the row was made, since build may fill it in between.
  auto r = co_await audio_start(audio_state(c), std::move(config), *services, executor);
  if (!r) co_return core::CommandError{core::CommandErrorKind::Unknown, r.error().full()};
  co_return nullptr;
}

// Answers null once audio_stop has completed; the row has no failure of its own to report.
net::awaitable<CommandResult> stop_row(CommandCall c) {
  co_await audio_stop(audio_state(c), co_await net::this_coro::executor);
  co_return nullptr;
}

// As with stop, the answer is null as soon as the call completes, so it tells the caller nothing
// about what became of the message.
net::awaitable<CommandResult> send_control_row(CommandCall c) {
  QUENZAR_CO_ARG(nlohmann::json, message, c, "message");
  co_await audio_send_control(audio_state(c), std::move(message), co_await net::this_coro::executor);
  co_return nullptr;
}

// Device work runs on threads of its own (see shared_probe.hpp): opening an ALSA device can wait
// on the sound server without a limit of its own, so a call gives up on it after this long.
constexpr std::chrono::milliseconds kDeviceProbeLimit{5000};

using DeviceList = Outcome<std::vector<std::string>>;

// One set is made in device_rows and shared by the three rows that use it. Each running call holds
// the shared pointer too, so the probes last as long as any call that waits on them. Input, output
// and permission work have a probe each.
struct DeviceProbes {
  SharedProbe<DeviceList> inputs{"quenzar-devices", [] { return list_devices(DeviceDirection::Input); }};
  SharedProbe<DeviceList> outputs{"quenzar-devices", [] { return list_devices(DeviceDirection::Output); }};
  SharedProbe<bool> microphone_request{"quenzar-devices", [] { return request_microphone_permission(); }};
};

net::awaitable<CommandResult> device_list_row(std::shared_ptr<DeviceProbes> probes, DeviceDirection direction,
                                              CommandCall) {
  // The reference stays valid across the wait because the coroutine's own copy of probes keeps the
  // set alive.
  auto& probe = direction == DeviceDirection::Input ? probes->inputs : probes->outputs;
  auto r = co_await probe.run(co_await net::this_coro::executor, kDeviceProbeLimit);
  // Two layers of failure: r fails when the probe itself gives no answer, while an error from
  // list_devices arrives inside its value and is converted on the next line.
  if (!r) co_return core::CommandError{core::CommandErrorKind::Unknown, "alsa: list devices: " + r.error().full()};
  co_return core::to_command_result(std::move(r).value());
}

net::awaitable<CommandResult> request_microphone_row(std::shared_ptr<DeviceProbes> probes, CommandCall) {
  // Whatever the device did, or if it never answered, the question is settled.
  (void)co_await probes->microphone_request.run(co_await net::this_coro::executor, kDeviceProbeLimit);
  co_return true;
}

// The sound server's waits are bounded (about 1.5 s at most), so these take a blocking-pool thread.
net::awaitable<CommandResult> input_muted_row(CommandCall c) {
  auto muted = co_await fw::run_blocking(c.app->runtime(), [] { return pulse::default_source_muted(); });
  // Three answers are possible: true, false, or null when the mute state could not be told.
  co_return muted ? nlohmann::json(*muted) : nlohmann::json(nullptr);
}

net::awaitable<CommandResult> unmute_input_row(CommandCall c) {
  // The outcome is converted on the pool thread too, so the coroutine only passes the finished
  // result on.
  co_return co_await fw::run_blocking(c.app->runtime(), [] { return core::to_command_result(unmute_default_input()); });
}

net::awaitable<CommandResult> system_audio_permission_row(CommandCall c) {
  co_return co_await fw::run_blocking(c.app->runtime(), [] { return check_system_audio_permission(); });
}

// A constant answer that asks no device, used by the microphone, full disk access and
// accessibility checks.
CommandResult granted(const CommandCall&) { return kPermissionGranted; }

// An AtOnceBody returns its result directly and cannot suspend, so a row that has to wait on a
// device or the sound server belongs in a TaskBody.
std::vector<core::CommandRow> device_rows() {
  auto probes = std::make_shared<DeviceProbes>();
  return {
      {"audio_list_devices", core::TaskBody([probes](CommandCall c) {
         // The call is moved into the coroutine, as this lambda's own copy is gone once it
         // returns.
         return device_list_row(probes, DeviceDirection::Input, std::move(c));
       })},
      {"audio_list_output_devices", core::TaskBody([probes](CommandCall c) {
         return device_list_row(probes, DeviceDirection::Output, std::move(c));
       })},
      {"audio_get_recording_path", core::AtOnceBody([](const CommandCall& c) -> CommandResult {
         // The clock is read on each call, so the path follows the time of asking rather than the
         // start of the program.
         const std::tm local = local_now();
         return core::to_command_result(recording_path(c.app->paths().app_log_dir, local));
       })},
      {"audio_open_system_audio_settings",
       core::AtOnceBody([](const CommandCall&) -> CommandResult { return open_system_audio_settings(); })},
      {"audio_open_microphone_settings", core::AtOnceBody([](const CommandCall&) -> CommandResult {
         return core::to_command_result(open_microphone_settings());
       })},
      {"audio_can_open_microphone_settings", core::AtOnceBody([](const CommandCall&) -> CommandResult {
         // Only reports whether a program was found, so the interface can tell beforehand if the
         // open command has something to start.
         return choose_sound_settings_program().has_value();
       })},
      {"audio_default_input_muted", core::TaskBody([](CommandCall c) { return input_muted_row(std::move(c)); })},
      {"audio_unmute_default_input", core::TaskBody([](CommandCall c) { return unmute_input_row(std::move(c)); })},
      {"audio_check_microphone_permission", core::AtOnceBody(granted)},
      {"audio_request_microphone_permission",
       core::TaskBody([probes](CommandCall c) { return request_microphone_row(probes, std::move(c)); })},
      {"audio_check_system_audio_permission",
       core::TaskBody([](CommandCall c) { return system_audio_permission_row(std::move(c)); })},
      {"audio_request_system_audio_permission",
       core::AtOnceBody([](const CommandCall&) -> CommandResult { return request_system_audio_permission(); })},
      {"audio_check_full_disk_access_permission", core::AtOnceBody(granted)},
      {"audio_open_full_disk_access_settings",
       core::AtOnceBody([](const CommandCall&) -> CommandResult { return nullptr; })},
      {"check_accessibility_permission", core::AtOnceBody(granted)},
  };
}

}  // namespace

core::Module module(std::shared_ptr<const AudioServices> given) {
  // The outer pointer is one slot shared by build and the audio_start row; the inner one may still
  // be null here. Capturing the inner pointer directly would leave the row with that null after
  // build had made the services.
  auto services = std::make_shared<std::shared_ptr<const AudioServices>>(std::move(given));
  core::Module m;
  m.name = "audio";
  m.events = {"audio_event"};
  m.build = [services](fw::App& app) {
    // The program's one managed state, idle until a capture starts.
    app.state().manage(std::make_shared<AudioState>());
    // Services handed to module() take precedence over the program's own. The state is registered
    // before this return, so it exists in both cases. The services made below hold a plain pointer
    // to the app, which must therefore outlive them.
    if (*services) return;
    *services = program_audio_services([app = &app](const AudioEvent& e) { emit_audio_event(*app, e); },
                                       [app = &app] { return std::optional<std::string>(app->paths().app_log_dir); },
                                       core::verbose_logging(), app.runtime().blocking_executor());
  };
  // Leaving the program: the running capture is stopped, and it and every capture stopped or
  // replaced just before are waited for (their stop path fits kExitLimit), so recordings and
  // meeting logs are whole before the process ends.
  m.exit = [](fw::App* app) {
    // Without an app, or without a registered state, there is no capture to stop.
    if (!app) return;
    if (auto state = app->state().try_get<AudioState>()) {
      // Returns false when the time limit ran out; the exit then goes on with only a warning.
      if (!stop_capture_and_wait(*state, kExitLimit))
        log::warn(kAudioLogTarget, "a capture did not finish within {} ms of the exit", kExitLimit.count());
    }
  };
  m.commands = {
      {"audio_start", core::TaskBody([services](CommandCall c) { return start_row(services, std::move(c)); })},
      {"audio_stop", core::TaskBody([](CommandCall c) { return stop_row(std::move(c)); })},
      {"audio_send_control", core::TaskBody([](CommandCall c) { return send_control_row(std::move(c)); })},
      {"audio_update_token", core::AtOnceBody([](const CommandCall& c) -> CommandResult {
         QUENZAR_ARG(std::string, token, c, "token");
         audio_update_token(*audio_state(c), token);
         return nullptr;
       })},
  };
  // Has to follow the assignment above, which replaces the whole list and would discard rows added
  // earlier.
  for (auto& row : device_rows()) m.commands.push_back(std::move(row));
  // An empty log directory means there is nothing to prune. Otherwise the task owns its copy of
  // the path and nobody waits for it, so setup reports success whatever the pruning does.
  m.setup = [](fw::App& app) -> Status {
    // Old meeting files go on the blocking pool: the main thread never waits on the disk.
    if (std::string dir = app.paths().app_log_dir; !dir.empty())
      net::post(app.runtime().blocking_executor(), [dir = std::move(dir)] { prune_meeting_artifacts(dir); });
    return Ok{};
  };
  return m;
}

}  // namespace quenzar::audio
