#include "apps/desktop/detection/tied_child.hpp"

#include "platform/process/exec_args.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quenzar::detection {

namespace {

std::string os_error(int err) { return std::strerror(err); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<process::Child> spawn_tied_child(const process::ChildCommand& command) {
  auto resolved = process::resolve_program(command.program, command.env);
  if (!resolved) return resolved.error();
  const std::string path = resolved.value();

  // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
  const process::ExecArgs exec_args(command);

  int out[2] = {-1, -1}, report[2] = {-1, -1};
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return Error(os_error(errno));
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    for (int* fd : {&out[0], &out[1], &report[0], &report[1], &null_fd}) close_fd(*fd);
    return Error(os_error(err));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the starting thread is already gone
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 || ::dup2(null_fd, STDERR_FILENO) < 0) {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::execve(path.c_str(), exec_args.argv(), exec_args.envp());
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  int fork_errno = errno;
  close_fd(out[1]);
  close_fd(report[1]);
  close_fd(null_fd);
  if (pid < 0) {
    close_fd(out[0]);
    close_fd(report[0]);
    return Error(os_error(fork_errno));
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
