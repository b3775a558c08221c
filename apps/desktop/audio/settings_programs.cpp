// Opening the desktop's sound settings: which program, started with the cleaned environment, and its failure.
#include "apps/desktop/audio/settings_programs.hpp"

#include "apps/desktop/audio/os_error.hpp"
#include "platform/base/text.hpp"
#include "platform/base/thread.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace quenzar::audio {

namespace {

using core::CommandError;
using core::CommandErrorKind;

constexpr std::string_view kLogTarget = "quenzar_hud_lib::audio";

// The parts of a colon-separated list, empty parts included.
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> parts;
  // Ends only when no colon is left, so there is at least one part. "a::b" gives "a", "" and "b",
  // and empty text gives one empty part.
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(':', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::optional<SoundSettingsProgram> desktop_program(const std::optional<std::string>& desktop) {
  if (!desktop) return std::nullopt;
  const auto entries = split_colons(*desktop);
  // Whole entries are compared, with case: "ubuntu:GNOME" matches GNOME, but "gnome" does not.
  const auto any_of = [&](std::initializer_list<std::string_view> names) {
    for (auto e : entries)
      for (auto n : names)
        if (e == n) return true;
    return false;
  };
  // Tested before KDE, so a list that names both gets the GNOME program.
  if (any_of({"GNOME", "Unity"})) return SoundSettingsProgram{"gnome-control-center", "sound"};
  if (any_of({"KDE"})) return SoundSettingsProgram{"systemsettings", "kcm_pulseaudio"};
  return std::nullopt;
}

}  // namespace

bool find_in_path(std::string_view name, const std::optional<std::string>& path) {
  if (!path) return false;
  for (auto entry : split_colons(*path)) {
    // An empty entry leaves the bare name, which stat resolves against the working directory.
    // Entry "/usr/bin" and name "pavucontrol" give "/usr/bin/pavucontrol".
    const std::string candidate = entry.empty() ? std::string(name) : fmt::format("{}/{}", entry, name);
    struct stat st {};
    // stat follows symbolic links, so a link to an executable file counts. The mask 0111 accepts
    // an execute bit of owner, group or others; it does not tell whether this user may run the
    // file.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return true;
  }
  return false;
}

std::optional<SoundSettingsProgram> choose_sound_settings_program(const std::optional<std::string>& desktop,
                                                                  const std::optional<std::string>& path) {
  // A desktop program that is not on PATH is passed over here, and the mixers below get their
  // turn.
  if (auto chosen = desktop_program(desktop); chosen && find_in_path(chosen->program, path)) return chosen;
  for (const char* mixer : {"pavucontrol", "pavucontrol-qt"})
    if (find_in_path(mixer, path)) return SoundSettingsProgram{mixer, "--tab=4"};
  return std::nullopt;
}

std::optional<SoundSettingsProgram> choose_sound_settings_program() {
  // An unset PATH must stay distinct from an empty one: unset finds nothing, while empty is a
  // single empty entry and searches the working directory.
  const char* path = std::getenv("PATH");
  return choose_sound_settings_program(base::env_text("XDG_CURRENT_DESKTOP"),
                                       path ? std::optional<std::string>(path) : std::nullopt);
}

Result<Ok, CommandError> open_microphone_settings() {
  auto chosen = choose_sound_settings_program();
  if (!chosen) return core::unsupported_platform_error("no microphone settings to open");
  process::ChildCommand command = process::clean_child_env(chosen->program);
  command.args = {chosen->argument};
  auto started = process::spawn_child(command);
  if (!started)
    return CommandError{CommandErrorKind::Unknown, fmt::format("open {}: {}", chosen->program, started.error().full())};
  // The waiter lives as long as the program the user opened, which may outlive the capture and
  // the window that asked for it: nobody joins it.
  const Status waiting = base::start_outliving_thread(
      {"settings-waiter"},
      [child = started->pid, program = chosen->program] { wait_settings_program(child, program); });
  // Failing to start the waiter is only logged. The caller still gets Ok, since the settings
  // program was started.
  if (!waiting) {
    // The program runs; only its end goes unwatched (and unreaped).
    log::warn(kLogTarget, "{}: {}", chosen->program, waiting.error().full());
  }
  return Ok{};
}

std::string describe_exit(const process::ChildExit& exit) {
  if (exit.status) return fmt::format("exit status: {}", *exit.status);
  if (exit.signal) {
    // sigabbrev_np returns null for a number it has no abbreviation for; the message then carries
    // the number alone.
    if (const char* abbrev = sigabbrev_np(*exit.signal)) return fmt::format("signal: {} (SIG{})", *exit.signal, abbrev);
    return fmt::format("signal: {}", *exit.signal);
  }
  return "an unknown status";
}

void wait_settings_program(pid_t child, const std::string& program) {
  int status = 0;
  pid_t r;
  do {
    // A signal handled by this thread can interrupt the wait with EINTR, which says nothing about
    // the child, so the wait is repeated.
    r = ::waitpid(child, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    log::warn(kLogTarget, "{}: {}", program, os_error_text(errno));
    return;
  }
  process::ChildExit exit;
  // Called without options, waitpid returns only for a child that has ended, so one of these two
  // fields gets set: status for a normal exit, signal for a killed one.
  if (WIFEXITED(status)) exit.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  if (!exit.success()) log::warn(kLogTarget, "{} exited with {}", program, describe_exit(exit));
}

}  // namespace quenzar::audio
