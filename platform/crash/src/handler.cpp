// The crash signal handlers: install them once, connect the reporter, and on a crash send the
// request, wait a bounded time for the reporter and end with the original signal.
#include "platform/crash/handler.hpp"

#include "platform/crash/src/crash_request.hpp"
#include "platform/crash/src/thread_stacks.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace quenzar::crash {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

// -1 until a reporter is connected; g_reporter and g_wait_ms are set before it is published.
std::atomic<int> g_channel{-1};
pid_t g_program = 0;  // the process that installed the handlers
pid_t g_reporter = 0;
long g_wait_ms = 0;
std::atomic<pid_t> g_crashing_tid{0};
std::atomic<bool> g_installed{false};
CrashRequest g_request;  // static: the alternate stack stays small, and only one thread fills it

std::int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Restores the default action and queues the signal again for this thread: it is blocked while
// the handler runs and ends the process right after the handler returns. A fault re-raised this
// way reports the same signal, also for an int3 trap whose instruction would not run again.
void end_with(int signo, pid_t tid) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signo, &dfl, nullptr);
  syscall(SYS_tgkill, getpid(), tid, signo);
}

void wait_for_reporter(int channel) {
  const std::int64_t deadline = monotonic_ms() + g_wait_ms;
  for (;;) {
    const std::int64_t left = deadline - monotonic_ms();
    if (left <= 0) return;
    pollfd p{channel, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    char answer;
    ssize_t n = read(channel, &answer, 1);
    if (n < 0 && errno == EINTR) continue;
    return;  // an answer, or the reporter is gone
  }
}

void on_crash(int signo, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  const int channel = g_channel.load(std::memory_order_acquire);
  if (channel < 0 || getpid() != g_program) {
    // No reporter yet, or a forked copy that has not run another program yet: the reporter
    // serves the original only.
    end_with(signo, tid);
    errno = saved_errno;
    return;
  }
  pid_t expected = 0;
  if (!g_crashing_tid.compare_exchange_strong(expected, tid)) {
    // Another thread is being reported: let it finish (it ends the process), then end anyway.
    if (expected != tid) sleep_ms(g_wait_ms + 1000);
    end_with(signo, tid);
    errno = saved_errno;
    return;
  }

  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  g_request.signal_time_ns =
      static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
  g_request.tid = tid;
  g_request.signo = signo;
  g_request.code = info ? info->si_code : 0;
  g_request.fault_address = info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
  auto* uc = static_cast<ucontext_t*>(context);
  std::memcpy(g_request.gregs, uc->uc_mcontext.gregs, sizeof g_request.gregs);
  g_request.has_fxsave = uc->uc_mcontext.fpregs != nullptr;
  if (uc->uc_mcontext.fpregs) std::memcpy(g_request.fxsave, uc->uc_mcontext.fpregs, sizeof g_request.fxsave);

  // A reporter that has ended (its pid may belong to another process by now) is neither
  // allowed to trace us nor waited for.
  pollfd peer{channel, 0, 0};
  if (poll(&peer, 1, 0) != 0 && (peer.revents & (POLLHUP | POLLERR | POLLNVAL))) {
    end_with(signo, tid);
    errno = saved_errno;
    return;
  }
  // Where a security module limits tracing to ancestors, name our reporter (a child) as allowed.
  prctl(PR_SET_PTRACER, static_cast<unsigned long>(g_reporter), 0, 0, 0);
  ssize_t sent;
  do {
    sent = send(channel, &g_request, sizeof g_request, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent == static_cast<ssize_t>(sizeof g_request)) wait_for_reporter(channel);

  end_with(signo, tid);
  errno = saved_errno;
}

Status install_handlers_once() {
  g_program = getpid();
  if (!detail::install_thread_crash_stack_forever())
    return Error(std::string("cannot set up an alternate signal stack: ") + std::strerror(errno));
  detail::give_new_threads_crash_stacks();

  struct sigaction sa {};
  sa.sa_sigaction = on_crash;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) sigaddset(&sa.sa_mask, s);  // a second fault inside the handler ends the process
  for (int s : kSignals)
    if (sigaction(s, &sa, nullptr) != 0)
      return Error(std::string("cannot install a signal handler: ") + std::strerror(errno));
  g_installed.store(true);
  return Ok{};
}

}  // namespace

Status install_crash_handlers() {
  static const Status installed = install_handlers_once();  // later calls give the first outcome
  return installed;
}

Status connect_crash_reporter(const HandlerSettings& settings) {
  static std::atomic<bool> connected{false};
  if (!g_installed.load()) return Error("the crash handlers are not installed");
  if (settings.channel_fd < 0) return Error("no channel to the crash reporter");
  if (connected.exchange(true)) return Error("a crash reporter is already connected");
  g_reporter = settings.reporter_pid;
  g_wait_ms = static_cast<long>(settings.wait_limit.count());
  g_channel.store(settings.channel_fd, std::memory_order_release);
  return Ok{};
}

Status install_crash_handlers(const HandlerSettings& settings) {
  QZ_CHECK(install_crash_handlers());
  return connect_crash_reporter(settings);
}

bool thread_has_crash_stack() {
  stack_t current{};
  return sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
         current.ss_size >= detail::kCrashStackBytes;
}

}  // namespace quenzar::crash
