// Stops the crashed process's threads under ptrace, reads their registers and stacks, its modules
// and start strings, and writes the minidump.
#include "platform/crash/src/minidump_writer.hpp"

#include "platform/crash/src/process_reading.hpp"

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

namespace quenzar::crash {

namespace {

// Holds the target's other threads stopped under ptrace; lets them go when it ends.
class StoppedThreads {
 public:
  explicit StoppedThreads(pid_t crash_tid) : crash_tid_(crash_tid) {}
  ~StoppedThreads() {
    for (pid_t tid : attached_) ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  }
  StoppedThreads(const StoppedThreads&) = delete;
  StoppedThreads& operator=(const StoppedThreads&) = delete;

  // Seizes every thread (threads started meanwhile too) and waits a bounded time for each stop.
  // Returns the error of the first refused seize when no thread at all could be seized.
  std::string stop_all(pid_t pid) {
    std::string first_error;
    bool any = false;
    for (int round = 0; round < 4; ++round) {
      bool added = false;
      for (pid_t tid : thread_ids(pid)) {
        if (tid == crash_tid_ || std::find(attached_.begin(), attached_.end(), tid) != attached_.end()) continue;
        if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
          if (errno != ESRCH && first_error.empty()) first_error = std::strerror(errno);
          continue;
        }
        attached_.push_back(tid);
        ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
        added = any = true;
      }
      if (!added) break;
    }
    if (!any && !first_error.empty()) return first_error;

    // Passes over the threads not yet stopped; one stuck in the kernel is left out after the bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<pid_t> pending = attached_;
    while (!pending.empty()) {
      std::erase_if(pending, [this](pid_t tid) {
        int status = 0;
        pid_t r = waitpid(tid, &status, __WALL | WNOHANG);
        if (r == tid && WIFSTOPPED(status)) stopped_.push_back(tid);
        return r != 0;  // stopped, or gone
      });
      if (pending.empty() || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::sort(stopped_.begin(), stopped_.end());
    return {};
  }

  const std::vector<pid_t>& stopped() const { return stopped_; }

 private:
  pid_t crash_tid_;
  std::vector<pid_t> attached_;
  std::vector<pid_t> stopped_;
};

const Mapping* mapping_at(const std::vector<Mapping>& maps, std::uint64_t address) {
  for (const auto& m : maps)
    if (address >= m.start && address < m.end) return &m;
  return nullptr;
}

// What the main thread's stack holds at its top and a dump never keeps: the environment (tokens
// among it) and the launch arguments after the program's name (a sign-in link's code).
struct StartStrings {
  std::optional<Range> environment;
  std::optional<Range> later_arguments;
};

StartStrings start_strings(pid_t pid, const ProcessMemory& memory) {
  StartStrings s;
  s.environment = environment_range(pid);
  if (auto args = argument_range(pid)) {
    const std::string text = memory.read(args->start, args->end - args->start);
    const auto nul = text.find('\0');
    s.later_arguments = Range{args->start + (nul == std::string::npos ? text.size() : nul + 1), args->end};
  }
  return s;
}

// From just below the stack pointer (its red zone) to the top of the stack's mapping, bounded.
// A thread that overflowed points into its guard page: its stack is the mapping just above.
void capture_stack(ThreadSnapshot& t, const std::vector<Mapping>& maps, const ProcessMemory& memory,
                   const StartStrings& secret) {
  const Mapping* m = mapping_at(maps, t.cpu.rsp);
  if (m && !m->readable) m = mapping_at(maps, m->end);
  if (!m || !m->readable) return;
  std::uint64_t start = t.cpu.rsp >= m->start + kRedZone ? t.cpu.rsp - kRedZone : m->start;
  start = std::max(start, m->start);
  const std::uint64_t end = std::min<std::uint64_t>(m->end, start + kMaxStackBytes);
  // Cannot tell where those strings lie: keep none of it.
  if (m->path == "[stack]" && !(secret.environment && secret.later_arguments)) return;
  t.stack_start = start;
  t.stack = memory.read(start, end - start);
  for (const auto& range : {secret.environment, secret.later_arguments}) {
    if (!range) continue;
    const std::uint64_t lo = std::max(range->start, start);
    const std::uint64_t hi = std::min(range->end, start + t.stack.size());
    if (lo < hi) std::fill(t.stack.begin() + (lo - start), t.stack.begin() + (hi - start), '\0');
  }
}

}  // namespace

Result<ProcessSnapshot> capture_process(const CrashInfo& crash) {
  ProcessSnapshot snap;
  snap.pid = crash.pid;
  snap.crash_tid = crash.tid;
  snap.signo = crash.signo;
  snap.code = crash.code;
  snap.fault_address = crash.fault_address;
  snap.time = static_cast<std::uint32_t>(std::time(nullptr));

  StoppedThreads threads(crash.tid);
  if (auto err = threads.stop_all(crash.pid); !err.empty()) return Error("cannot trace the program: " + err);

  snap.threads.push_back({crash.tid, crash.cpu, 0, {}});
  for (pid_t tid : threads.stopped()) {
    user_regs_struct regs{};
    user_fpregs_struct fp{};
    if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) continue;
    const bool has_fp = ptrace(PTRACE_GETFPREGS, tid, nullptr, &fp) == 0;
    snap.threads.push_back({tid, cpu_from_ptrace(regs, has_fp ? &fp : nullptr), 0, {}});
  }

  ProcessMemory memory(crash.pid);
  if (!memory.ok()) return Error(std::string("cannot read the program's memory: ") + std::strerror(errno));
  snap.maps = read_proc_file(crash.pid, "maps");
  const auto maps = parse_maps(snap.maps);
  const StartStrings secret = start_strings(crash.pid, memory);
  for (auto& t : snap.threads) capture_stack(t, maps, memory, secret);
  snap.modules = modules_from_maps(maps);
  for (auto& m : snap.modules) m.build_id = build_id_at(memory, m.base);
  snap.status = read_proc_file(crash.pid, "status");
  // The program's name only, as the stacks keep it.
  snap.cmdline = read_proc_file(crash.pid, "cmdline");
  if (auto nul = snap.cmdline.find('\0'); nul != std::string::npos) snap.cmdline.resize(nul + 1);
  snap.system = read_system_snapshot();
  return snap;
}

Result<DumpStats> write_minidump(int fd, const CrashInfo& crash) {
  QZ_TRY(const ProcessSnapshot snap, capture_process(crash));
  const std::string bytes = serialize_minidump(snap);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(std::string("cannot write the minidump: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return DumpStats{bytes.size(), snap.threads.size()};
}

}  // namespace quenzar::crash
