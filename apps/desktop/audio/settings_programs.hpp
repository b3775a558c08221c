#pragma once
// The desktop's sound settings: which program opens them (by desktop, then the PulseAudio mixers
// found on PATH), starting it with the cleaned child environment, and the detached waiter that
// reports a program that failed. Errors are CommandErrors as the page sees them; a program that
// fails after it started shows only as a WARN line. Threading: any thread; nothing here waits
// except the waiter thread itself.
#include "apps/desktop/core/command_error.hpp"
#include "platform/base/result.hpp"
#include "platform/process/child_env.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace quenzar::audio {

struct SoundSettingsProgram {
  std::string program;
  std::string argument;
  bool operator==(const SoundSettingsProgram&) const = default;
};

// Whether an entry of `path` (a PATH value; absent: nothing is found) holds `name` as a regular
// file with at least one execute bit. An empty entry stands for the working directory.
bool find_in_path(std::string_view name, const std::optional<std::string>& path);

// Desktop programs for GNOME/Unity and KDE (entries of `desktop`, compared exactly), when found;
// else pavucontrol, then pavucontrol-qt.
std::optional<SoundSettingsProgram> choose_sound_settings_program(const std::optional<std::string>& desktop,
                                                                  const std::optional<std::string>& path);

// The same with XDG_CURRENT_DESKTOP (unset or not UTF-8: no desktop) and PATH of this process.
std::optional<SoundSettingsProgram> choose_sound_settings_program();

// Starts the chosen program and leaves it to a detached waiter thread. `unsupportedPlatform`
// "no microphone settings to open" without one; `unknown` "open <program>: <why>" when it does
// not start.
Result<Ok, core::CommandError> open_microphone_settings();

// How a child ended, as the log shows it: "exit status: 3", "signal: 9 (SIGKILL)".
std::string describe_exit(const process::ChildExit& exit);

// The waiter's body: waits for the child and logs a wait error or an unsuccessful end at WARN.
void wait_settings_program(pid_t child, const std::string& program);

}  // namespace quenzar::audio
