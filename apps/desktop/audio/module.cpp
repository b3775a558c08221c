#include "apps/desktop/audio/module.hpp"

#include "apps/desktop/audio/audio_state.hpp"
#include "apps/desktop/audio/audio_wiring.hpp"
#include "apps/desktop/audio/capture_config.hpp"
#include "apps/desktop/audio/commands.hpp"
#include "apps/desktop/core/data_dir.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/runtime.hpp"
#include "platform/webview/state.hpp"

#include <boost/asio/this_coro.hpp>

#include <memory>

namespace quenzar::core {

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

std::shared_ptr<AudioState> audio_state(const CommandCall& c) { return c.app->state().try_get<AudioState>(); }

net::awaitable<CommandResult> start_row(ServicesSlot services, CommandCall c) {
  QUENZAR_CO_ARG(CaptureConfig, config, c, "config");
  auto executor = co_await net::this_coro::executor;
  auto r = co_await audio_start(audio_state(c), std::move(config), *services, executor);
  if (!r) co_return core::CommandError{core::CommandErrorKind::Unknown, r.error().full()};
  co_return nullptr;
}

net::awaitable<CommandResult> stop_row(CommandCall c) {
  co_await audio_stop(audio_state(c), co_await net::this_coro::executor);
  co_return nullptr;
}

net::awaitable<CommandResult> send_control_row(CommandCall c) {
  QUENZAR_CO_ARG(nlohmann::json, message, c, "message");
  co_await audio_send_control(audio_state(c), std::move(message), co_await net::this_coro::executor);
  co_return nullptr;
}

}  // namespace

core::Module module(std::shared_ptr<const AudioServices> given) {
  auto services = std::make_shared<std::shared_ptr<const AudioServices>>(std::move(given));
  core::Module m;
  m.name = "audio";
  m.events = {"audio_event"};
  m.build = [services](fw::App& app) {
    // The program's one managed state, idle until a capture starts.
    app.state().manage(std::make_shared<AudioState>());
    if (*services) return;
    *services = program_audio_services([app = &app](const AudioEvent& e) { emit_audio_event(*app, e); },
                                       [app = &app] { return std::optional<std::string>(app->paths().app_log_dir); },
                                       core::verbose_logging(), app.runtime().blocking_executor());
  };
  // Leaving the program while a capture runs: its stop has a bound of 2 s (sends, bye, close,
  // reader), so the recording's header and the meeting log's footer are written before the end.
  m.exit = [](fw::App* app) {
    if (!app) return;
    if (auto state = app->state().try_get<AudioState>()) stop_capture_and_wait(*state, std::chrono::milliseconds(2500));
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
  return m;
}

}  // namespace quenzar::audio
