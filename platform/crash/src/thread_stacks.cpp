// Our pthread_create, which gives every thread started after the handlers are installed an
// alternate signal stack with a guard page and frees it when the thread ends.
#include "platform/crash/src/thread_stacks.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

namespace quenzar::crash::detail {

namespace {

std::atomic<bool> g_new_threads{false};

// An alternate stack with a guard page below it. Disabled and unmapped when the thread ends.
class AltStack {
 public:
  AltStack() = default;
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;
  ~AltStack() {
    if (!map_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(map_, len_);
  }

  bool install() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kCrashStackBytes)
      return true;  // the thread already has one (its creator set it up)
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    long min_size = sysconf(_SC_MINSIGSTKSZ);
    std::size_t size =
        std::max<std::size_t>(kCrashStackBytes, min_size > 0 ? static_cast<std::size_t>(min_size) * 4 : 0);
    size = (size + page - 1) / page * page;
    void* map = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) return false;
    mprotect(map, page, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(map) + page;
    ss.ss_size = size;
    if (sigaltstack(&ss, nullptr) != 0) {
      munmap(map, size + page);
      return false;
    }
    map_ = map;
    len_ = size + page;
    return true;
  }

 private:
  void* map_ = nullptr;
  std::size_t len_ = 0;
};

struct Start {
  void* (*routine)(void*);
  void* arg;
};

void* start_with_crash_stack(void* p) {
  Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  AltStack stack;  // freed by the thread's unwinding as well (pthread_exit, cancellation)
  stack.install();
  return start.routine(start.arg);
}

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFn real_pthread_create() {
  static CreateFn real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

}  // namespace

bool install_thread_crash_stack_forever() {
  static AltStack* stack = new AltStack();  // the installing thread lives as long as the process
  return stack->install();
}

void give_new_threads_crash_stacks() {
  real_pthread_create();  // resolve now, not inside the first thread start
  g_new_threads.store(true, std::memory_order_release);
}

}  // namespace quenzar::crash::detail

using namespace quenzar::crash::detail;

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  CreateFn real = real_pthread_create();
  if (!real) return EAGAIN;
  if (!g_new_threads.load(std::memory_order_acquire)) return real(thread, attr, routine, arg);
  auto* start = new (std::nothrow) Start{routine, arg};
  if (!start) return real(thread, attr, routine, arg);
  int rc = real(thread, attr, start_with_crash_stack, start);
  if (rc != 0) delete start;
  return rc;
}
