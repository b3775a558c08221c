#pragma once
// A long-lived child process that its owner signals and reaps itself. It leads a process group of
// its own (the group's id is its pid), and that group is what this reaches: stopping it signals
// the whole group, and however the child ended, every process still in its group is killed before
// the child is reaped. So what it starts and keeps in its group (a wrapper script's program,
// helpers, plain forks and double forks alike) ends with it. A process that leaves the group
// (setsid, setpgid into a group of its own or another one, as Node's `detached: true` does) is not
// reached and may outlive the child; reaching it would take a child subreaper or a cgroup, which
// this does not set up. The child is held through a pidfd, so once it is gone no signal can reach
// another process that later got the same pid; without pidfd support the pid is used, and a reaped
// child is remembered and never signalled. Its group is signalled only while the child is not
// reaped: until then no other process or group can have its id.
// Errors: the operating system's text. Threading: one user at a time (keep it behind a lock);
// the waits block their caller for at most the given limits.
#include "platform/process/child_env.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quenzar::process {

struct ChildEnd {
  ChildExit exit;  // neither status nor signal: it ended, but someone else collected its status
  bool core_dumped = false;
};

// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string describe_child_end(const ChildEnd& end);

struct OwnedSpawn {
  std::string path;               // run as given: no PATH search
  std::vector<std::string> args;  // without the program itself
  std::vector<EnvEntry> env;      // the child's whole environment
  int output_fd = -1;             // standard output and error; -1: /dev/null. Input is inherited.
};

class OwnedChild {
 public:
  // Starts the program with default signal handling and an empty signal mask, in a process group
  // of its own.
  static Result<OwnedChild> spawn(const OwnedSpawn& plan);

  OwnedChild(OwnedChild&& other) noexcept;
  OwnedChild& operator=(OwnedChild&& other) noexcept;
  OwnedChild(const OwnedChild&) = delete;
  OwnedChild& operator=(const OwnedChild&) = delete;
  ~OwnedChild();  // closes the pidfd; never signals or waits

  pid_t pid() const { return pid_; }
  bool has_pidfd() const { return pidfd_ >= 0; }

  // How it ended when it has (reaped now, after killing what is still in its group, or earlier),
  // without waiting; nothing while it runs or when the query fails.
  std::optional<ChildEnd> try_wait();
  // The same, waiting at most `limit` for the end.
  std::optional<ChildEnd> wait_for(std::chrono::milliseconds limit);
  // False when it has already ended or the signal could not be sent.
  bool signal(int sig);
  // SIGTERM to its whole group, up to `grace` for the child to end, then SIGKILL to the group (what
  // is still in it) and up to `kill_wait` to reap the child; how it ended, or nothing when it still
  // was not reaped. A child reaped before the call leaves its group alone. Processes that left
  // the group are not signalled.
  std::optional<ChildEnd> stop(std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait);

 private:
  OwnedChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  // Whether the child has ended, without reaping it; nothing when that cannot be told.
  std::optional<bool> ended_unreaped();
  bool signal_group(int sig);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<ChildEnd> end_;
};

}  // namespace quenzar::process
