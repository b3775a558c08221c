// Starts threads with pthread attributes (stack size, name), logs a body's escaping exception, and
// the owner's stop, join, bounded join and outlive.
#include "platform/base/thread.hpp"

#include "platform/base/text.hpp"
#include "platform/log/log.hpp"

#include <cstring>
#include <ctime>
#include <exception>
#include <memory>

namespace quenzar::base {

namespace {

// Starts pthreads directly, so that stack size and detached state can be set beforehand, and ties
// each joinable one to a movable owner. create hands the name, body and stop token to thread_main
// in one heap block, which the new thread frees. The owner's joinable_ flag says whether the
// pthread still has to be joined or detached; each path that does so clears it, as a second join
// or detach would be undefined.
constexpr std::string_view kLog = "quenzar::thread";
// What Linux keeps of a thread's name.
constexpr std::size_t kThreadNameBytes = 15;

struct Start {
  std::string name;
  std::function<void(std::stop_token)> body;
  std::stop_token stop;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.c_str());
  // Nothing may escape this function, since an uncaught exception would terminate the whole
  // process.
  try {
    start->body(start->stop);
  } catch (const std::exception& e) {
    log::error(kLog, "thread {} ended by an exception: {}", start->name, e.what());
  } catch (...) {
    log::error(kLog, "thread {} ended by an exception", start->name);
  }
  return nullptr;
}

Result<pthread_t> create(ThreadOptions options, std::function<void(std::stop_token)> body, std::stop_token stop,
                         bool detached) {
  // Linux refuses a longer name outright instead of shortening it, so it is cut here, on a
  // character boundary.
  options.name = std::string(utf8_prefix(options.name, kThreadNameBytes));
  auto start = std::make_unique<Start>(Start{std::move(options.name), std::move(body), std::move(stop)});
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return Error(std::strerror(rc));
  int rc = pthread_attr_setstacksize(&attr, options.stack);
  if (rc == 0 && detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread{};
  // Until this succeeds the block still belongs to the unique_ptr, which frees it on the error
  // return.
  if (rc == 0) rc = pthread_create(&thread, &attr, &thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error(fmt::format("cannot start a thread: {} (os error {})", std::strerror(rc), rc));
  start.release();  // the thread owns it now
  return thread;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : thread_(other.thread_), joinable_(other.joinable_), stop_(std::move(other.stop_)) {
  // Without this, both objects would later try to join the same thread.
  other.joinable_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The stop request has to come before the join, or a body that loops until told to stop would
    // block it forever.
    request_stop();
    join();
    thread_ = other.thread_;
    joinable_ = other.joinable_;
    stop_ = std::move(other.stop_);
    other.joinable_ = false;
  }
  return *this;
}

Thread::~Thread() {
  request_stop();
  join();
}

void Thread::join() {
  if (!joinable_) return;
  pthread_join(thread_, nullptr);
  joinable_ = false;
}

bool Thread::join_for(std::chrono::milliseconds limit) {
  if (!joinable_) return true;
  timespec deadline{};
  // pthread_timedjoin_np takes an absolute time on the realtime clock, not a duration.
  clock_gettime(CLOCK_REALTIME, &deadline);
  // The nanoseconds can pass one second and carry over: 1500 ms added to a clock at .7 s gives
  // 1.2e9 ns, so the seconds grow by 1 + 1 and 2e8 ns remain.
  const long long ns = deadline.tv_nsec + static_cast<long long>(limit.count() % 1000) * 1000000;
  deadline.tv_sec += static_cast<time_t>(limit.count() / 1000 + ns / 1000000000);
  deadline.tv_nsec = static_cast<long>(ns % 1000000000);
  // On a timeout the flag stays set, so the caller may try again and the destructor still joins.
  if (pthread_timedjoin_np(thread_, nullptr, &deadline) != 0) return false;
  joinable_ = false;
  return true;
}

void Thread::outlive() {
  if (!joinable_) return;
  pthread_detach(thread_);
  joinable_ = false;
}

Result<Thread> start_thread(ThreadOptions options, std::function<void(std::stop_token)> body) {
  Thread t;
  // The token shares state with t.stop_, and that state moves along with the owner, so a stop
  // requested after the return still reaches the body.
  auto made = create(std::move(options), std::move(body), t.stop_.get_token(), false);
  if (!made) return std::move(made).error();
  t.thread_ = *made;
  t.joinable_ = true;
  return t;
}

Status start_outliving_thread(ThreadOptions options, std::function<void()> body) {
  // The empty token can never report a stop, and the body is not given it.
  auto made = create(
      std::move(options), [body = std::move(body)](std::stop_token) { body(); }, {}, true);
  if (!made) return std::move(made).error();
  return Ok{};
}

}  // namespace quenzar::base
