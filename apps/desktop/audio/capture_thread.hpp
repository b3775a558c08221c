#pragma once
// What a capture thread's spawner returns, the quota that bounds such threads across captures,
// and what the microphone thread tells the pipeline. The quota is safe from any thread.
#include "apps/desktop/audio/channel.hpp"
#include "platform/base/result.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenzar::audio {

// Join handle of a thread started with spawn_named_thread. Dropped without a join, the thread
// is detached (never std::terminate).
class ThreadHandle {
 public:
  ThreadHandle() = default;
  explicit ThreadHandle(pthread_t t) : thread_(t), joinable_(true) {}
  ThreadHandle(ThreadHandle&& o) noexcept : thread_(o.thread_), joinable_(o.joinable_) { o.joinable_ = false; }
  ThreadHandle& operator=(ThreadHandle&& o) noexcept {
    if (this != &o) {
      detach();
      thread_ = o.thread_;
      joinable_ = o.joinable_;
      o.joinable_ = false;
    }
    return *this;
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ~ThreadHandle() { detach(); }

  bool joinable() const { return joinable_; }
  void join() {
    if (!joinable_) return;
    pthread_join(thread_, nullptr);
    joinable_ = false;
  }
  // Joins when the thread ends within `limit`; otherwise leaves it joinable and answers false.
  bool join_for(std::chrono::milliseconds limit) {
    if (!joinable_) return true;
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    const auto ns = deadline.tv_nsec + static_cast<long long>(limit.count() % 1000) * 1000000;
    deadline.tv_sec += static_cast<time_t>(limit.count() / 1000 + ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    if (pthread_timedjoin_np(thread_, nullptr, &deadline) != 0) return false;
    joinable_ = false;
    return true;
  }
  void detach() {
    if (!joinable_) return;
    pthread_detach(thread_);
    joinable_ = false;
  }

 private:
  pthread_t thread_{};
  bool joinable_ = false;
};

// How many threads of one kind run at once, across captures. A thread stuck in the device layer
// is not waited for at a capture's end or a reopen; without a bound, every start and reopen
// against a sound server that hangs would leave one more of them behind.
class ThreadQuota {
 public:
  explicit ThreadQuota(int most) : most_(most) {}
  ThreadQuota(const ThreadQuota&) = delete;
  ThreadQuota& operator=(const ThreadQuota&) = delete;
  // A place for one more thread, given back when the last copy of it is dropped; empty while
  // `most` places are taken. The quota must outlive every place it gave.
  std::shared_ptr<void> take();
  // The same, waiting for a place to be given back until `deadline`; empty at the deadline or
  // once `stop` has a value or has closed (which is left for the caller to take).
  std::shared_ptr<void> take_within(std::chrono::steady_clock::time_point deadline, Receiver<Unit>& stop);

 private:
  void give_back();

  const int most_;
  std::atomic<int> running_{0};
  std::mutex waiters_mutex_;
  std::vector<std::shared_ptr<Notifier>> waiters_;
};

struct CaptureThread {
  Sender<Unit> stop_tx;  // one value, or dropping it, ends the thread
  ThreadHandle handle;
};

// Sends the stop value (a closed channel is fine) and waits for the thread to end.
void stop_and_join(CaptureThread& thread);
// The same with a bound: a thread still inside a call that does not return (an ALSA open against
// a sound server that never answers) is detached and ends on its own later. False then.
bool stop_and_join_for(CaptureThread& thread, std::chrono::milliseconds limit);

// The path by which the microphone is opened; on this platform always the device input layer.
enum class MicPath { Alsa };

// "Alsa": the debug/diagnostic name.
std::string_view mic_path_name(MicPath path);
// "alsa": the word used in meeting-log lines.
std::string_view mic_path_word(MicPath path);
// "mic: path=alsa"
std::string format_mic_path(MicPath path);
// "mic_path=alsa mic_category=none win_aec=na ..." or "mic_path=pending" without a path.
std::string format_mic_path_fields(const MicPath* path);

struct MicOpened {
  MicPath path = MicPath::Alsa;
};
struct MicFailed {
  std::string message;          // the error with its causes joined by ": "
  bool device_missing = false;  // the requested device name was not found
};
using MicEvent = std::variant<MicOpened, MicFailed>;

// The longest prefix of `text` of at most `max_bytes` bytes that does not cut a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// "<prefix><first 8 bytes of the session id>", e.g. "quenzar-mic-" + "abcdefgh".
std::string capture_thread_name(std::string_view prefix, std::string_view session_id);

// Starts `body` on a new thread with a 2 MiB stack; the thread's OS name is `name` cut to the
// 15 bytes Linux keeps (never inside a UTF-8 character). The error carries the OS error text.
Result<ThreadHandle> spawn_named_thread(std::string name, std::function<void()> body);

}  // namespace quenzar::audio
