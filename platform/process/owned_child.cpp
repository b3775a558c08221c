// Spawns a child leading its own process group and holds it through a pidfd: try-wait, bounded
// waits, signals to it or its group, and a stop of TERM then KILL that kills the group before reaping.
#include "platform/process/owned_child.hpp"

#include "platform/process/spawn_parts.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quenzar::process {

namespace {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

int send_through_pidfd(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// "SIGXCPU"; nothing for a number the C library has no name for (the real-time signals).
std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : std::string();
}

// Whether the child (pid, or pidfd when >= 0) has ended, without waiting: `info.si_pid` is 0
// while it runs. WNOWAIT in `flags` leaves it unreaped. False when the query failed (errno).
bool wait_child(pid_t pid, int pidfd, int flags, siginfo_t& info) {
  int rc;
  do {
    info = siginfo_t{};
    rc = pidfd >= 0
             ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | flags)
             : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | flags);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

std::string describe_child_end(const ChildEnd& end) {
  std::string text;
  if (end.exit.status) {
    text = fmt::format("exit status: {}", *end.exit.status);
  } else if (end.exit.signal) {
    const std::string name = signal_name(*end.exit.signal);
    text = name.empty() ? fmt::format("signal: {}", *end.exit.signal)
                        : fmt::format("signal: {} ({})", *end.exit.signal, name);
  } else {
    text = "unknown status";
  }
  if (end.core_dumped) text += " (core dumped)";
  return text;
}

Result<OwnedChild> OwnedChild::spawn(const OwnedSpawn& plan) {
  SpawnVectors vectors = spawn_vectors(plan.path, plan.args, plan.env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
    if (plan.output_fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, plan.output_fd, target);
    else
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
  }
  DefaultSignals attr;
  attr.own_process_group();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, plan.path.c_str(), &actions, attr.get(), vectors.argv.data(), vectors.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error(std::strerror(rc));
  // Nobody else reaps our children, so until we wait the pid still names this child and the
  // pidfd taken now cannot point anywhere else.
  return OwnedChild(pid, open_pidfd(pid));
}

OwnedChild::OwnedChild(OwnedChild&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), end_(std::move(other.end_)) {
  other.pid_ = -1;
  other.pidfd_ = -1;
}

OwnedChild& OwnedChild::operator=(OwnedChild&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    end_ = std::move(other.end_);
    other.pid_ = -1;
    other.pidfd_ = -1;
  }
  return *this;
}

OwnedChild::~OwnedChild() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<ChildEnd> OwnedChild::try_wait() {
  if (end_ || pid_ <= 0) return end_;
  const auto failed = [this] {
    // Not our child any more: it ended and its status went elsewhere. Never signal it again.
    if (errno == ECHILD) end_ = ChildEnd{};
    return end_;
  };
  siginfo_t info{};
  if (!wait_child(pid_, pidfd_, WNOWAIT, info)) return failed();
  if (info.si_pid == 0) return std::nullopt;
  // What is still in its group must not outlive it (what left the group is out of reach). Until
  // it is reaped its id still names its group and nothing else can have taken it; once reaped,
  // the group could no longer be told apart.
  signal_group(SIGKILL);
  if (!wait_child(pid_, pidfd_, 0, info)) return failed();
  ChildEnd end;
  if (info.si_code == CLD_EXITED)
    end.exit.status = info.si_status;
  else
    end.exit.signal = info.si_status;
  end.core_dumped = info.si_code == CLD_DUMPED;
  end_ = end;
  return end_;
}

std::optional<ChildEnd> OwnedChild::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (auto end = try_wait()) return end;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    } else {
      std::this_thread::sleep_for(std::min(pause, left));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }
}

bool OwnedChild::signal(int sig) {
  if (pid_ <= 0 || end_) return false;
  if (pidfd_ >= 0) return send_through_pidfd(pidfd_, sig) == 0;
  return ::kill(pid_, sig) == 0;
}

std::optional<bool> OwnedChild::ended_unreaped() {
  siginfo_t info{};
  if (!wait_child(pid_, pidfd_, WNOWAIT, info)) return std::nullopt;
  return info.si_pid != 0;
}

bool OwnedChild::signal_group(int sig) {
  // Only while the child is not reaped: its id cannot name another group until then.
  if (pid_ <= 0 || end_) return false;
  return ::kill(-pid_, sig) == 0;
}

std::optional<ChildEnd> OwnedChild::stop(std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait) {
  if (end_ || pid_ <= 0) return end_;
  if (!signal_group(SIGTERM)) signal(SIGTERM);
  // Up to the grace for the child to end, left unreaped so that its group can still be reached.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    const auto ended = ended_unreaped();
    if (!ended) return try_wait();  // not our child any more: never signal it again
    if (*ended) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
  // Whatever of the group outlived the grace; the child itself too when it is still running.
  if (!signal_group(SIGKILL)) signal(SIGKILL);
  return wait_for(kill_wait);
}

}  // namespace quenzar::process
