// Starts the reporter process with posix_spawn: a socket pair with credentials passing, its end
// inherited by the child and named only in the child's environment.
#include "platform/crash/reporter.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

// Builds a connected socket pair, a filtered copy of the environment and an argument list, passes
// them to posix_spawn, and returns the child's pid with the parent's end. The pointer vectors are
// filled only when the strings they point into are complete, since a later push_back could move
// those strings. Once the pair exists, a failure closes both ends before the error is returned.
extern char** environ;

namespace quenzar::crash {

namespace {

struct SpawnParts {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnParts() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<ReporterProcess> spawn_reporter(const std::string& exe, const std::vector<std::string>& argv) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return Error(std::string("cannot create the channel: ") + std::strerror(errno));
  const int ours = pair[0], theirs = pair[1];
  // Every message then carries its sender's credentials, set by the kernel; the reporter checks them.
  int on = 1;
  if (setsockopt(theirs, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    // The message is built before the closes, because close may overwrite errno.
    Error err(std::string("cannot set up the channel: ") + std::strerror(errno));
    close(ours);
    close(theirs);
    return err;
  }

  const std::string prefix = std::string(kReporterMarker) + "=";
  std::vector<std::string> env;
  // An inherited marker entry is dropped, so the child finds just the one added below.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  env.push_back(prefix + std::to_string(theirs));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  if (args.empty()) args.push_back(exe);
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  SpawnParts parts;
  posix_spawn_file_actions_adddup2(&parts.actions, theirs, theirs);  // same number: clears close-on-exec
  posix_spawn_file_actions_addopen(&parts.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  // A blocked mask and ignored signals would survive exec, so the child starts with nothing
  // blocked and default actions.
  posix_spawnattr_setsigmask(&parts.attr, &none);
  posix_spawnattr_setsigdefault(&parts.attr, &defaults);
  posix_spawnattr_setflags(&parts.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &parts.actions, &parts.attr, argp.data(), envp.data());
  // While this copy stayed open, our end would not see the channel end when the child exits.
  close(theirs);
  // posix_spawn returns the error number itself, so rc is used, not errno.
  if (rc != 0) {
    close(ours);
    return Error("cannot start " + exe + ": " + std::strerror(rc));
  }
  return ReporterProcess{pid, ours};
}

}  // namespace quenzar::crash
