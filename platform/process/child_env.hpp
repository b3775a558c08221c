#pragma once
// The child-process runner. Programs of the desktop that this program starts must not see the
// directories an AppImage launcher put into our environment; `clean_child_env` removes them.
// Errors carry the operating system's text ("No such file or directory"). Threading: any thread;
// a wait without a limit blocks its caller, so callers on the runtime use fw::run_blocking.
#include "platform/base/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace quenzar::process {

using EnvEntry = std::pair<std::string, std::string>;

enum class Stdio { Inherit, Null, Capture };

struct ChildCommand {
  std::string program;            // a name looked up on the child's own PATH, or a path
  std::vector<std::string> args;  // without the program itself
  std::vector<EnvEntry> env;      // the child's whole environment, in order
  Stdio in = Stdio::Inherit;      // Null: empty standard input (Capture is not offered for it)
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
};

struct Child {
  pid_t pid = -1;
  int out_fd = -1;  // set when `out` is Capture
  int err_fd = -1;  // set when `err` is Capture
};

// How a child ended: an exit status, or the signal that ended it.
struct ChildExit {
  std::optional<int> status;
  std::optional<int> signal;
  bool success() const { return status && *status == 0; }
};

struct ChildOutput {
  ChildExit exit;
  std::string out;
  std::string err;
};

// The process's environment as it stands, in order.
std::vector<EnvEntry> current_env();

// A command for `program` with the current environment unchanged.
ChildCommand plain_child(std::string program);

// A command for `program` whose environment drops the AppImage's own entries (see env_without_appdir).
ChildCommand clean_child_env(std::string program);

// The edit itself, on an explicit environment: with a non-empty APPDIR, drops empty entries and
// entries beginning with APPDIR from the path-like variables (removing a variable whose every entry
// went), PYTHONHOME beginning with APPDIR, and PYTHONDONTWRITEBYTECODE. Without APPDIR: unchanged.
// Names and values are compared as bytes: a variable that is not UTF-8 text passes unchanged unless
// it is one of the variables above, and an APPDIR that is not UTF-8 text counts as unset.
std::vector<EnvEntry> env_without_appdir(std::vector<EnvEntry> env);

// Finds `program` on the PATH of `env` (not ours): a name with a "/" is taken as it is.
Result<std::string> resolve_program(const std::string& program, const std::vector<EnvEntry>& env);

Result<Child> spawn_child(const ChildCommand& command);

// Waits for the child; with a limit, gives nothing when it has not ended in time (the child runs on).
std::optional<ChildExit> wait_child(pid_t pid, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Starts the command with captured output and waits for it (used for short-lived tools). With a
// limit, a child still running when it passes is killed and reaped, and the error says
// "no result within <N> ms".
Result<ChildOutput> run_child_output(ChildCommand command,
                                     std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Waits for the child on a detached thread so it never lingers as a zombie. False when the thread
// could not be started.
bool reap_child_detached(pid_t pid);

}  // namespace quenzar::process
