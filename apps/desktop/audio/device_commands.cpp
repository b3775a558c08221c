// The audio commands that neither start nor steer a capture: device lists, recording path, input mute, permissions.
#include "apps/desktop/audio/device_commands.hpp"

#include "apps/desktop/audio/mic_alsa.hpp"
#include "platform/base/text.hpp"
#include "platform/base/text.hpp"
#include "platform/log/log.hpp"
#include "platform/pulse/default_source.hpp"

#include <filesystem>

namespace quenzar::audio {

namespace {

using core::CommandError;
using core::CommandErrorKind;

constexpr std::string_view kLogTarget = "quenzar_hud_lib::audio";

enum class PermissionStatus { Authorized, Denied, Unknown };

std::string_view permission_text(PermissionStatus s) {
  switch (s) {
    case PermissionStatus::Authorized:
      return "Authorized";
    case PermissionStatus::Denied:
      return "Denied";
    case PermissionStatus::Unknown:
      return "Unknown";
  }
  // Reached only if the value matches no enumerator; the switch has no default, so compilers can
  // warn when a new one lacks a case.
  return "Unknown";
}

}  // namespace

Outcome<std::vector<std::string>> list_devices(DeviceDirection direction) {
  auto names = alsa_device_names(direction);
  if (!names) return CommandError{CommandErrorKind::Unknown, names.error().full()};
  // Erases in place, so the remaining names keep their order; a list emptied this way is still a
  // success, not an error.
  std::erase_if(names.value(), [](const std::string& n) { return !base::is_valid_utf8(n); });
  return std::move(names).value();
}

std::string recording_file_name(const std::tm& local) {
  // The pattern gives 11 characters plus the terminator, well within 32 bytes. 5 March, 14:07
  // gives meeting-03-05-14-07.wav; with no year or seconds, two calls within one minute give the
  // same name.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%m-%d-%H-%M", &local);
  return fmt::format("meeting-{}.wav", stamp);
}

Outcome<std::string> recording_path(std::string_view log_dir, const std::tm& local) {
  // An empty directory has to stop here: joined with the file name it would give a bare relative
  // path, resolved against the working directory.
  if (log_dir.empty()) return CommandError{CommandErrorKind::Unknown, "app log dir: no log directory"};
  const auto path = std::filesystem::path(std::string(log_dir)) / recording_file_name(local);
  return base::to_utf8_lossy(path.native());
}

std::tm local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The reentrant form fills the caller's struct instead of a shared static one, so concurrent
  // calls cannot overwrite each other's result.
  localtime_r(&now, &local);
  return local;
}

CommandError open_system_audio_settings() {
  return core::unsupported_platform_error("system audio recording has no settings page outside macOS");
}

Outcome<Ok> unmute_default_input() {
  if (auto st = pulse::unmute_default_source(); !st)
    return CommandError{CommandErrorKind::Unknown, "unmute default input: " + st.error().full()};
  return Ok{};
}

int check_system_audio_permission() {
  const bool reachable = pulse::pulse_reachable();
  // An unreachable server is logged as Unknown rather than Denied, since a failed connection does
  // not show that permission was refused.
  log::info(kLogTarget, "[audio_permission] TCC preflight \u2192 {}",
            permission_text(reachable ? PermissionStatus::Authorized : PermissionStatus::Unknown));
  return reachable ? 1 : 0;
}

bool request_system_audio_permission() {
  log::info(kLogTarget, "[audio_permission] TCC request returned already_granted={}", false);
  return false;
}

bool request_microphone_permission() {
  auto pcm = open_alsa_capture("default");
  if (!pcm) return true;
  auto config = default_input_config(pcm.value());
  if (!config) return true;
  InputConfig f32 = config.value();
  // Only the sample format is replaced, and in a copy; the other settings stay at the device's
  // defaults.
  f32.format = SampleFormat::F32;
  // Built and dropped unstarted: the device is opened and configured, nothing is recorded.
  (void)AlsaInputStream::build(std::move(pcm.value()), f32, {});
  return true;
}

}  // namespace quenzar::audio
