#pragma once
// What a capture thread's spawner returns, the quota that bounds such threads across captures,
// and what the capture threads hand the pipeline (frames with their capture times, the
// microphone's events). The quota is safe from any thread.
#include "apps/desktop/audio/channel.hpp"
#include "platform/base/result.hpp"
#include "platform/base/thread.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenzar::audio {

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

// A capture thread and the channel that stops it. Dropped or replaced without stop_and_join, the
// thread is stopped and let go rather than joined: it may be inside a device call that does not
// return (an ALSA open against a sound server that never answers).
struct CaptureThread {
  CaptureThread() = default;
  CaptureThread(Sender<Unit> stop, base::Thread thread) : stop_tx(std::move(stop)), handle(std::move(thread)) {}
  CaptureThread(CaptureThread&&) noexcept = default;
  CaptureThread& operator=(CaptureThread&& other) noexcept;
  ~CaptureThread() { let_go(); }

  Sender<Unit> stop_tx;  // one value, or dropping it, ends the thread
  base::Thread handle;

 private:
  void let_go();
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

// Mono samples (16 kHz once they leave a capture thread) and the moment the first of them was
// captured, on the steady clock: the capture thread's reading minus what the device or sound
// server still held behind them. Frames that a late thread hands over together keep the moments
// they were recorded at, so a pause is told from their times, never from when they are served.
struct CapturedFrame {
  std::vector<float> samples;
  std::chrono::steady_clock::time_point captured_at{};
};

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

// A thread of the default stack size named `name` cut to the 15 bytes Linux keeps, never inside a
// UTF-8 character (session ids are the page's text).
base::ThreadOptions capture_thread_options(std::string_view name);

}  // namespace quenzar::audio
