// Real crashes in a forked child with the handlers installed; this test process plays the
// reporter's part (it is the child's parent, so it may trace it) and checks the minidump.
#include "platform/crash/handler.hpp"

#include "platform/crash/src/crash_request.hpp"
#include "platform/crash/src/minidump_writer.hpp"
#include "platform/crash/src/process_reading.hpp"

#include "platform/crash/tests/mdmp_reader.hpp"
#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using namespace quenzar::crash;
using namespace quenzar::crash::testing;

namespace {

// Forks children that install the handlers and crash on purpose, then judges them from outside by
// their wait status and by what arrived on the channel. For a dump, crash_child receives the
// request, writes the minidump while the child waits, answers, and reaps it; the tests then parse
// the bytes with Minidump. Known marker strings on the stacks show whose memory was read. Other
// tests cover alternate stacks, absent or silent reporters and forked copies. Checks made inside a
// child travel back through its exit status.
constexpr const char* kCrashMarker = "QZ-CRASH-FRAME-MARKER";
constexpr int kIdleThreads = 3;

// Counted in the child only: the parent starts no idle threads, so each forked child begins with
// zero in its own copy.
std::atomic<int> g_ready{0};

// Each idle thread leaves its own marker on its stack and waits to be dumped.
void* idle_thread(void* arg) {
  volatile char marker[32];
  std::snprintf(const_cast<char*>(marker), sizeof marker, "QZ-IDLE-THREAD-%d",
                static_cast<int>(reinterpret_cast<std::intptr_t>(arg)));
  // Raised only after the marker is written, so a count of three means that the three markers are
  // in place.
  g_ready.fetch_add(1);
  // pause returns after a handled signal, hence the loop: the frame with the marker must stay
  // alive.
  for (;;) pause();
  return nullptr;
}

// Kept out of line so that it has a frame and an address range of its own; the test compares the
// crashed instruction pointer with this function's start.
__attribute__((noinline)) void fault_with_marker(int how) {
  volatile char marker[32];
  std::strcpy(const_cast<char*>(marker), kCrashMarker);
  switch (how) {
    case SIGSEGV:
      *static_cast<volatile int*>(nullptr) = marker[0];
      break;
    case SIGILL:
      asm volatile("ud2");
      break;
    case SIGTRAP:
      asm volatile("int3");
      break;
    case SIGFPE: {
      volatile int zero = 0;
      // The divisor is volatile, so the division is left to run time, where x86 answers an integer
      // division by zero with SIGFPE.
      volatile int r = marker[0] / zero;
      (void)r;
      break;
    }
    case SIGBUS: {  // touching a file mapping past the file's end
      FILE* f = tmpfile();
      char* p = static_cast<char*>(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fileno(f), 0));
      // The temporary file is empty, so its whole mapped page lies past the end. marker[0] is 'Q',
      // 81, which gives an offset inside the mapping: SIGBUS, not the SIGSEGV of an unmapped
      // address.
      volatile char c = p[static_cast<unsigned char>(marker[0])];
      (void)c;
      break;
    }
    case SIGABRT:
      std::abort();
  }
}

volatile int g_depth_limit = 1 << 30;  // never reached: the stack runs out first

// With at least 1024 bytes a call, a 256 KiB worker stack is used up in fewer than 256 calls.
__attribute__((noinline)) int overflow(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  // Adding frame[0] after the call returns keeps this from being a tail call, which could be
  // turned into a loop that uses no stack.
  return depth < g_depth_limit ? overflow(depth + 1) + frame[0] : 0;
}

// One way to crash. signo picks the fault and is also the signal expected at the end; overflow is
// read only by run_on_worker, so it has an effect only together with on_worker.
struct Mode {
  const char* name;
  int signo;
  bool on_worker;
  bool overflow;
};

void* run_on_worker(void* arg) {
  auto* mode = static_cast<const Mode*>(arg);
  // The overflow ends the process here, so fault_with_marker does not run and its marker is not on
  // that stack.
  if (mode->overflow) overflow(0);
  fault_with_marker(mode->signo);
  return nullptr;
}

// The handlers go in before the threads start, so that the threads get alternate stacks; on an
// overflowed stack there is no room left to run a handler. Exit statuses 90 and 91 stand for a
// failed installation and a crash that did not happen; either leaves term_signal at 0 in the
// parent.
[[noreturn]] void child(int channel, const Mode& mode) {
  if (!install_crash_handlers({channel, getppid(), std::chrono::seconds(20)})) _exit(90);
  pthread_t t;
  for (int i = 0; i < kIdleThreads; ++i)
    pthread_create(&t, nullptr, idle_thread, reinterpret_cast<void*>(static_cast<std::intptr_t>(i)));
  while (g_ready.load() < kIdleThreads) usleep(1000);
  if (mode.on_worker) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);  // overflows fast
    pthread_create(&t, &attr, run_on_worker, const_cast<Mode*>(&mode));
    // The worker holds a pointer to mode, and the join keeps this function from going on to _exit
    // before the crash.
    pthread_join(t, nullptr);
  } else {
    fault_with_marker(mode.signo);
  }
  _exit(91);  // not reached when the crash happened
}

// What the parent learned of one child. Without a valid request the dump stays empty and the
// request fields stay 0; term_signal is 0 when the child exited instead of being killed.
struct Outcome {
  std::string dump;
  int term_signal = 0;
  pid_t child = 0;
  pid_t crash_tid = 0;
  int request_signo = 0;
};

Outcome crash_child(const Mode& mode) {
  Outcome out;
  int pair[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pair[0]);
    child(pair[1], mode);
  }
  // With the parent's copy closed, a child that dies without a request ends the channel: poll
  // wakes at once, recv gives 0, and got is false without the full 20 seconds passing.
  close(pair[1]);
  out.child = pid;
  CrashRequest request;
  pollfd p{pair[0], POLLIN, 0};
  bool got =
      poll(&p, 1, 20000) == 1 && recv(pair[0], &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request);
  EXPECT_TRUE(got) << mode.name << ": no crash request";
  if (got) {
    CrashInfo info;
    info.pid = pid;
    info.tid = request.tid;
    info.signo = request.signo;
    info.code = request.code;
    info.fault_address = request.fault_address;
    // The crashed thread's registers come from the request, as they were at the signal; by now the
    // thread itself is inside the handler. The floating-point state is passed only when the
    // request says it has one.
    cpu_from_signal(info.cpu, request.gregs, request.has_fxsave ? request.fxsave : nullptr);
    out.crash_tid = request.tid;
    out.request_signo = request.signo;
    char path[] = "/tmp/quenzar-dump-XXXXXX";
    int fd = mkstemp(path);
    auto result = write_minidump(fd, info);
    EXPECT_TRUE(result) << mode.name << ": " << (result ? "" : result.error().full());
    close(fd);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.dump = ss.str();
    unlink(path);
    char done = kDumpWritten;
    // Sent only after write_minidump has returned, because the child's memory and threads must
    // still be there while they are read. MSG_NOSIGNAL keeps a child that has already gone from
    // killing the test with SIGPIPE.
    send(pair[0], &done, 1, MSG_NOSIGNAL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) out.term_signal = WTERMSIG(status);
  close(pair[0]);
  return out;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string own_executable() {
  char exe[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
  readlink("/proc/self/exe", exe, sizeof exe - 1);
  return exe;
}

}  // namespace

TEST(CrashCapture, EachCrashSignalIsDumpedThenEndsTheProcessWithThatSignal) {
  const Mode modes[] = {
      {"segv on the main thread", SIGSEGV, false, false},
      {"segv on a worker", SIGSEGV, true, false},
      {"stack overflow on a worker", SIGSEGV, true, true},
      {"illegal instruction", SIGILL, false, false},
      {"breakpoint trap", SIGTRAP, false, false},
      {"division by zero", SIGFPE, false, false},
      {"bus error", SIGBUS, false, false},
      {"abort", SIGABRT, false, false},
  };
  const std::string exe = own_executable();
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    Outcome out = crash_child(mode);
    EXPECT_EQ(out.term_signal, mode.signo);
    EXPECT_EQ(out.request_signo, mode.signo);
    // An empty dump was already reported as a failure by crash_child, and parsing it would throw,
    // so the remaining modes still get their turn.
    if (out.dump.empty()) continue;
    Minidump dump(out.dump);
    auto ex = dump.exception();
    EXPECT_EQ(ex.code, static_cast<std::uint32_t>(mode.signo));
    EXPECT_EQ(ex.tid, static_cast<std::uint32_t>(out.crash_tid));
    // On Linux the main thread's tid equals the pid, so a differing tid means that a worker
    // crashed.
    EXPECT_EQ(mode.on_worker, out.crash_tid != out.child);

    auto threads = dump.threads();
    // Three idle threads and the main one make 4; a worker makes 5.
    EXPECT_EQ(threads.size(), static_cast<std::size_t>(kIdleThreads + 1 + (mode.on_worker ? 1 : 0)));
    const MdThread* crashed = nullptr;
    for (const auto& t : threads)
      if (t.tid == ex.tid) crashed = &t;
    ASSERT_NE(crashed, nullptr);
    EXPECT_EQ(crashed->rip, ex.context_rip);
    EXPECT_FALSE(crashed->stack.empty());
    // An overflowed thread's stack pointer lies in the guard page just below the stack kept.
    if (mode.overflow) {
      EXPECT_LT(crashed->rsp, crashed->stack_start);
    } else {
      EXPECT_GE(crashed->rsp, crashed->stack_start);
    }

    auto modules = dump.modules();
    const MdModule* at_ip = module_at(modules, crashed->rip);
    ASSERT_NE(at_ip, nullptr);
    // abort raises its signal from inside libc, so the instruction pointer is not in the test's
    // own code.
    if (mode.signo == SIGABRT) {
      EXPECT_TRUE(contains(at_ip->name, "libc")) << at_ip->name;
    } else {
      EXPECT_EQ(at_ip->name, exe);
      EXPECT_FALSE(at_ip->build_id.empty());
      const auto fn = mode.overflow ? reinterpret_cast<std::uintptr_t>(&overflow)
                                    : reinterpret_cast<std::uintptr_t>(&fault_with_marker);
      EXPECT_GE(crashed->rip, fn);
      // 1024 bytes is a generous bound on the function's length. It also admits a breakpoint,
      // after which the instruction pointer is just past the int3.
      EXPECT_LT(crashed->rip, fn + 1024);
    }
    if (!mode.overflow && mode.signo != SIGABRT) {
      EXPECT_TRUE(contains(crashed->stack, kCrashMarker));
    }

    // The other threads were read through ptrace: each one's marker is on its own stack.
    for (int i = 0; i < kIdleThreads; ++i) {
      const std::string marker = "QZ-IDLE-THREAD-" + std::to_string(i);
      int holders = 0;
      for (const auto& t : threads) holders += contains(t.stack, marker) ? 1 : 0;
      // Exactly one holder: none would mean a stack was not read, two that one stack was recorded
      // for two threads.
      EXPECT_EQ(holders, 1) << marker;
    }
    EXPECT_TRUE(contains(dump.raw_stream(0x47670009), exe));
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(dump.raw_stream(0x47670004).rfind("Name:", 0), 0u);
    EXPECT_TRUE(contains(dump.raw_stream(0x47670006), exe.substr(exe.rfind('/') + 1)));
  }
}

TEST(CrashCapture, TheEnvironmentNeverEntersTheDump) {
  // The forked child inherits this variable, so its value is really in the memory being dumped.
  const char* secret = std::getenv("QUENZAR_CRASH_TEST_SECRET");
  ASSERT_NE(secret, nullptr) << "the test runs with QUENZAR_CRASH_TEST_SECRET set";
  Outcome out = crash_child({"segv on the main thread", SIGSEGV, false, false});
  ASSERT_FALSE(out.dump.empty());
  EXPECT_FALSE(contains(out.dump, secret));
  EXPECT_FALSE(contains(out.dump, "QUENZAR_CRASH_TEST_SECRET="));
  // The main thread's stack was kept up to its top, where the environment lies (the child has our
  // address space): the strings were blanked, not merely left out.
  auto environment = environment_range(getpid());
  ASSERT_TRUE(environment);
  Minidump dump(out.dump);
  bool covers = false;
  for (const auto& t : dump.threads())
    if (t.tid == static_cast<std::uint32_t>(out.child))
      covers = t.stack_start <= environment->start && t.stack_start + t.stack.size() >= environment->end;
  EXPECT_TRUE(covers);
}

TEST(CrashCapture, OfTheLaunchArgumentsOnlyTheProgramsNameEntersTheDump) {
  // The child has our arguments (ctest gives each test a filter argument); a sign-in link's code
  // would sit among them.
  const std::string cmdline = quenzar::test::read_file("/proc/self/cmdline");
  // The arguments are separated by NUL bytes, so the first NUL ends the program's name. For
  // "prog\0-x\0" first_end is 4 and the name with its NUL is 5 bytes.
  const auto first_end = cmdline.find('\0');
  ASSERT_NE(first_end, std::string::npos);
  // With the name alone there would be nothing to blank, and the test would prove nothing.
  ASSERT_LT(first_end + 1, cmdline.size()) << "run with at least one argument";
  Outcome out = crash_child({"segv on the main thread", SIGSEGV, false, false});
  ASSERT_FALSE(out.dump.empty());
  Minidump dump(out.dump);
  EXPECT_EQ(dump.raw_stream(0x47670006), cmdline.substr(0, first_end + 1));

  // On the main thread's stack: the name kept, every later argument blanked.
  auto args = argument_range(getpid());
  ASSERT_TRUE(args);
  bool covered = false;
  for (const auto& t : dump.threads()) {
    if (t.tid != static_cast<std::uint32_t>(out.child)) continue;
    covered = t.stack_start <= args->start && t.stack_start + t.stack.size() >= args->end;
    // The offsets below hold only if the stack covers the whole range; otherwise the unsigned
    // subtraction could wrap. Leaving with covered false fails the check after the loop.
    if (!covered) break;
    const std::string kept = t.stack.substr(args->start - t.stack_start, args->end - args->start);
    EXPECT_EQ(kept.substr(0, first_end + 1), cmdline.substr(0, first_end + 1));
    // From just past the name's NUL to the end of the range, each byte must be zero.
    EXPECT_EQ(kept.find_first_not_of('\0', first_end + 1), std::string::npos);
  }
  EXPECT_TRUE(covered);
}

// Each check in the child sets one bit of its exit status, since a gtest failure recorded in a
// forked child would not reach the parent. Bit 1, the thread started before installing, must stay
// clear; the others add up to 2+4+8+16+32 = 62.
TEST(CrashStacks, ThreadsStartedAfterInstallingGetAnAlternateStack) {
  pid_t pid = fork();
  if (pid == 0) {
    int bits = 0;
    std::thread before([&] { bits |= thread_has_crash_stack() ? 1 : 0; });
    before.join();
    int pair[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair);
    if (!install_crash_handlers({pair[0], getpid(), std::chrono::milliseconds(100)})) _exit(99);
    bits |= thread_has_crash_stack() ? 2 : 0;
    std::thread after([&] { bits |= thread_has_crash_stack() ? 4 : 0; });
    after.join();
    // Starts a thread from a thread that did not install the handlers, to show that the stack does
    // not depend on who the creator is.
    std::thread nested([&] {
      std::thread inner([&] { bits |= thread_has_crash_stack() ? 8 : 0; });
      inner.join();
    });
    nested.join();
    bits |= !install_crash_handlers({pair[0], getpid(), std::chrono::milliseconds(100)}) ? 16 : 0;  // only once
    bits |= !connect_crash_reporter({pair[1], getpid(), std::chrono::milliseconds(100)}) ? 32 : 0;
    _exit(bits);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer gives every thread an alternate stack of its own, the one started before too.
  EXPECT_EQ(WEXITSTATUS(status) & ~1, 2 | 4 | 8 | 16 | 32);
#else
  EXPECT_EQ(WEXITSTATUS(status), 2 | 4 | 8 | 16 | 32);
#endif
}

TEST(CrashCapture, AReporterThatNeverAnswersOrHasGoneDelaysTheEndOnlyByTheWaitLimit) {
  struct Case {
    const char* name;
    bool reporter_gone;
    bool connected;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"reporter never answers", false, true, std::chrono::milliseconds(300)},
      {"reporter has gone", true, true, std::chrono::seconds(60)},  // nobody to wait for: no wait at all
      {"no reporter connected yet", false, false, std::chrono::seconds(60)},
  };
  for (const auto& c : cases) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    // Closed before the fork, so neither process holds the reporter's end when the child crashes.
    if (c.reporter_gone) close(pair[0]);
    pid_t pid = fork();
    if (pid == 0) {
      // If the child kept its copy, it would hold the reporter's end of its own channel.
      if (!c.reporter_gone) close(pair[0]);
      if (!(c.connected ? install_crash_handlers({pair[1], getppid(), c.limit}) : install_crash_handlers())) _exit(90);
      fault_with_marker(SIGSEGV);
      _exit(91);
    }
    close(pair[1]);
    int status = 0;
    const auto begin = std::chrono::steady_clock::now();
    waitpid(pid, &status, 0);  // a request, if any, sits unread in the channel
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << c.name;
    // Ten seconds lies well above the 300 ms limit and well below the 60 second ones, so it fails
    // a child that sits out a long limit.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10)) << c.name;
    if (!c.connected) {
      char byte;
      // The child is dead and our copy is closed, so 0 means the end of the channel; a request
      // would have been read first and given a positive count.
      EXPECT_EQ(recv(pair[0], &byte, 1, MSG_DONTWAIT), 0) << c.name << ": a request without a reporter";
    }
    if (!c.reporter_gone) close(pair[0]);
  }
}

// The copy inherits handlers and channel, but its pid is not the one that installed them. The
// middle process times the copy's death and reports by exit status: 0 only if SIGSEGV ended it
// within 30 seconds, half the wait limit.
TEST(CrashCapture, AForkedCopyThatCrashesDoesNotWaitForTheReporter) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pair[0]);
    if (!install_crash_handlers({pair[1], getppid(), std::chrono::seconds(60)})) _exit(90);
    pid_t copy = fork();
    if (copy == 0) fault_with_marker(SIGSEGV);
    int status = 0;
    const auto begin = std::chrono::steady_clock::now();
    waitpid(copy, &status, 0);
    const bool prompt = std::chrono::steady_clock::now() - begin < std::chrono::seconds(30);
    _exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV && prompt ? 0 : 1);
  }
  close(pair[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  pollfd p{pair[0], POLLIN, 0};
  // A zero timeout is enough, because the middle process and its copy have both been reaped and no
  // holder of the other end is left.
  EXPECT_EQ(poll(&p, 1, 0), 1);  // the channel has ended ...
  char byte;
  EXPECT_EQ(recv(pair[0], &byte, 1, MSG_DONTWAIT), 0);  // ... without a request on it
  close(pair[0]);
}
