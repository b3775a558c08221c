// Spawns a helper program with clone() so that the kernel kills it when its starting thread dies
// (PR_SET_PDEATHSIG), with its output on a pipe.
#include "apps/desktop/detection/tied_child.hpp"

#include "platform/process/spawn_parts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace quenzar::detection {

namespace {

std::string os_error(int err) { return std::strerror(err); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  int null_fd, out_fd, report_fd;
  pid_t parent;
};

// The child until its exec. It shares our memory (as posix_spawn's child does), so it only makes
// system calls: no allocation, no locks, nothing written but its own stack.
int child_main(void* arg) {
  const auto* s = static_cast<const ChildSetup*>(arg);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != s->parent) ::_exit(127);  // the starting thread is already gone
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int err = 0;
  if (::dup2(s->null_fd, STDIN_FILENO) < 0 || ::dup2(s->out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(s->null_fd, STDERR_FILENO) < 0) {
    err = errno;
  } else {
    ::execve(s->path, s->argv, s->envp);
    err = errno;
  }
  (void)!::write(s->report_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Result<process::Child> spawn_tied_child(const process::ChildCommand& command) {
  auto resolved = process::resolve_program(command.program, command.env);
  if (!resolved) return resolved.error();
  const std::string path = resolved.value();
  process::SpawnVectors vectors = process::spawn_vectors(command.program, command.args, command.env);

  int out[2] = {-1, -1}, report[2] = {-1, -1};
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return Error(os_error(errno));
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    for (int* fd : {&out[0], &out[1], &report[0], &report[1], &null_fd}) close_fd(*fd);
    return Error(os_error(err));
  }
  ChildSetup setup{path.c_str(), vectors.argv.data(), vectors.envp.data(), null_fd, out[1], report[1], ::getpid()};
  // Its own small stack; we wait (CLONE_VFORK) until it has run exec or given up.
  constexpr std::size_t kStack = 64 * 1024;
  auto stack = std::make_unique<char[]>(kStack);
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);  // no handler of ours may run in the child
  const pid_t pid = ::clone(child_main, stack.get() + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close_fd(out[1]);
  close_fd(report[1]);
  close_fd(null_fd);
  if (pid < 0) {
    close_fd(out[0]);
    close_fd(report[0]);
    return Error(os_error(clone_errno));
  }
  // The report pipe closes on a successful exec; otherwise it carries the child's errno.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    close_fd(out[0]);
    ::waitpid(pid, nullptr, 0);
    return Error(os_error(child_errno));
  }
  return process::Child{pid, out[0], -1};
}

}  // namespace quenzar::detection
