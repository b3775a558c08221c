#pragma once
// Bodies of the audio commands that neither start nor steer a capture: the device lists, the
// suggested recording path, the default input's mute state and the permission answers (on this
// desktop mostly fixed). Errors are CommandErrors as the page sees them. Threading: the device
// lists, the mute commands and the permission questions that reach the sound server or a device
// block their caller (bounded; see alsa_devices.hpp and platform/pulse), so the module runs them
// as tasks off the main thread.
#include "apps/desktop/audio/alsa_devices.hpp"
#include "apps/desktop/core/command_error.hpp"
#include "platform/base/result.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenzar::audio {

template <class T>
using Outcome = Result<T, core::CommandError>;

// The names of the input or output devices, in ALSA's order; `unknown` with the enumeration's
// error text. Names that are not UTF-8 are left out: the page could neither show nor send them.
Outcome<std::vector<std::string>> list_devices(DeviceDirection direction);

// "meeting-<MM>-<DD>-<HH>-<MM>.wav" for that local time.
std::string recording_file_name(const std::tm& local);

// `log_dir` joined with recording_file_name, as text (bytes that are not UTF-8 become U+FFFD);
// `unknown` "app log dir: ..." when there is no log directory. Nothing is created.
Outcome<std::string> recording_path(std::string_view log_dir, const std::tm& local);

// The current local time, for recording_path.
std::tm local_now();

// Always `unsupportedPlatform`: system audio is recorded without asking on this desktop.
core::CommandError open_system_audio_settings();

// `unknown` "unmute default input: <why>".
Outcome<Ok> unmute_default_input();

// The permissions this desktop never withholds (microphone, full disk access, accessibility).
inline constexpr int kPermissionGranted = 1;

// 1 when the sound server accepts a connection, else 0; logged as the preflight's answer.
int check_system_audio_permission();

// Always false: there is nothing to grant; logged.
bool request_system_audio_permission();

// Opens the default input with its default configuration as 32-bit float and drops it again (the
// nearest thing to a permission prompt here). Always true, whatever happened.
bool request_microphone_permission();

}  // namespace quenzar::audio
