// The program's command table. Each later area adds its rows here; a command whose body is not
// written yet has no row, so the framework answers it as unknown.
#include "audio/audio_wiring.hpp"
#include "audio/command_bridge.hpp"
#include "data_dir.hpp"
#include "dispatcher.hpp"
#include "quenzar/fw/app.hpp"
#include "quenzar/fw/state.hpp"
#include "shell_commands.hpp"
#include "text.hpp"

namespace quenzar::shell {

// Builds the list of commands the program answers and hands out one shared copy of it. Each row
// joins a name and a run mode to a small lambda that decodes the arguments, calls the function
// doing the work and turns its outcome into a CommandResult. Shell rows pass an Outcome through
// from_outcome or answer a fixed value on success; audio rows work on the AudioState held by the
// application. The CaptureConfig decoder must be declared ahead of the audio_start row, whose
// QUENZAR_ARG instantiates it.
template <>
struct ArgDecoder<audio::CaptureConfig> {
  static std::variant<audio::CaptureConfig, std::string> decode(const nlohmann::json& v) {
    auto r = audio::decode_capture_config(v);
    // This text becomes the problem of the ArgumentError, so a bad config is answered as an
    // argument error for key "config" of audio_start.
    if (!r) return r.error().full();
    return std::move(r).value();
  }
};

namespace {

// Shared ownership keeps the state alive while a body uses it, even if the application drops its
// own reference meanwhile.
std::shared_ptr<audio::AudioState> audio_state(const CommandCall& c) {
  return c.app->state().try_get<audio::AudioState>();
}

// What a capture needs from the program, made once.
std::shared_ptr<const audio::AudioServices> audio_services(const CommandCall& c) {
  // The first call to get here builds the services, and C++ guards a local static, so two starts
  // at once still share one object. The callbacks keep that first call's app pointer, so the App
  // must outlive the services.
  static std::shared_ptr<const audio::AudioServices> services = audio::program_audio_services(
      [app = c.app](const audio::AudioEvent& e) { audio::emit_audio_event(*app, e); },
      [app = c.app] { return std::optional<std::string>(app->paths().app_log_dir); }, verbose_logging());
  return services;
}

template <class T>
CommandResult from_outcome(Outcome<T> outcome) {
  if (auto* e = std::get_if<CommandError>(&outcome)) return *e;
  // Null is answered as JSON null; if constexpr also keeps the conversion in the other branch from
  // being compiled for it.
  if constexpr (std::is_same_v<T, Null>) {
    return nlohmann::json(nullptr);
  } else {
    return nlohmann::json(std::move(std::get<T>(outcome)));
  }
}

std::vector<CommandRow> make_table() {
  return {
      // --- shell ---
      {"read_ipc_token", Runs::AtOnce,
       [](const CommandCall&) -> CommandResult { return from_outcome(read_ipc_token(ipc_token_path())); }},
      {"get_bundle_writable_status", Runs::AtOnce, [](const CommandCall&) -> CommandResult { return true; }},
      {"set_content_protection", Runs::AtOnce,
       [](const CommandCall& c) -> CommandResult {
         auto window = calling_window(c);
         // The label itself is not used further: a call from no window gets the framework's error,
         // any other gets null.
         if (auto* e = std::get_if<NoWindowError>(&window)) return *e;
         return nullptr;
       }},
      {"global_shortcut_launch_command", Runs::AtOnce,
       [](const CommandCall&) -> CommandResult { return from_outcome(global_shortcut_launch_command()); }},
      {"request_accessibility_permission", Runs::AtOnce, [](const CommandCall&) -> CommandResult { return true; }},
      {"open_accessibility_settings", Runs::AtOnce,
       [](const CommandCall&) -> CommandResult { return from_outcome(open_accessibility_settings()); }},
      {"open_notification_settings", Runs::AtOnce,
       [](const CommandCall&) -> CommandResult {
         return from_outcome(open_notification_settings(env_text("XDG_CURRENT_DESKTOP").value_or("")));
       }},
      {"set_menubar_menu_labels", Runs::AtOnce,
       [](const CommandCall& c) -> CommandResult {
         // All four labels are decoded although none is shown, so a call without "quit", for
         // example, still gets an argument error instead of null.
         QUENZAR_ARG(std::string, open_assistant, c, "openAssistant");
         QUENZAR_ARG(std::string, settings, c, "settings");
         QUENZAR_ARG(std::string, check_for_updates, c, "checkForUpdates");
         QUENZAR_ARG(std::string, quit, c, "quit");
         // This desktop has no application menu bar to relabel.
         (void)open_assistant, (void)settings, (void)check_for_updates, (void)quit;
         return nullptr;
       }},
      {"capture_screen_text", Runs::AtOnce,
       [](const CommandCall&) -> CommandResult { return std::string(kCaptureScreenTextAnswer); }},
      // --- audio ---
      {"audio_start", Runs::Task,
       [](const CommandCall& c) -> CommandResult {
         QUENZAR_ARG(audio::CaptureConfig, config, c, "config");
         auto r = audio::run_audio_start(audio_state(c), std::move(config), audio_services(c));
         // Every start failure has the same kind, Unknown; only the message tells them apart.
         if (!r) return CommandError{CommandErrorKind::Unknown, r.error().full()};
         return nullptr;
       }},
      {"audio_stop", Runs::Task,
       [](const CommandCall& c) -> CommandResult { return audio::run_audio_stop(audio_state(c)), nullptr; }},
      {"audio_send_control", Runs::Task,
       [](const CommandCall& c) -> CommandResult {
         QUENZAR_ARG(nlohmann::json, message, c, "message");
         // The comma operator sends the message first and then yields null as the answer.
         return audio::run_audio_send_control(audio_state(c), std::move(message)), nullptr;
       }},
      {"audio_update_token", Runs::AtOnce,
       [](const CommandCall& c) -> CommandResult {
         QUENZAR_ARG(std::string, token, c, "token");
         return audio::audio_update_token(*audio_state(c), token), nullptr;
       }},
      // --- meeting detection, daemon supervision, desktop integration go here ---
  };
}

}  // namespace

// The table is built on the first call; the reference stays valid until the program exits.
const std::vector<CommandRow>& command_table() {
  static const std::vector<CommandRow> table = make_table();
  return table;
}

}  // namespace quenzar::shell
