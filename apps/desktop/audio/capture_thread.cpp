// The capture threads' names, stack and quota, and stopping and joining one.
#include "apps/desktop/audio/capture_thread.hpp"

#include "platform/base/text.hpp"

namespace quenzar::audio {

std::shared_ptr<void> ThreadQuota::take() {
  int n = running_.load();
  do {
    if (n >= most_) return nullptr;
  } while (!running_.compare_exchange_weak(n, n + 1));
  return std::shared_ptr<void>(this, [](void* q) { static_cast<ThreadQuota*>(q)->give_back(); });
}

void ThreadQuota::give_back() {
  running_.fetch_sub(1);
  std::vector<std::shared_ptr<Notifier>> wake;
  {
    std::lock_guard lock(waiters_mutex_);
    wake = waiters_;
  }
  for (auto& n : wake) n->notify();
}

std::shared_ptr<void> ThreadQuota::take_within(std::chrono::steady_clock::time_point deadline, Receiver<Unit>& stop) {
  auto n = std::make_shared<Notifier>();
  {
    std::lock_guard lock(waiters_mutex_);
    waiters_.push_back(n);
  }
  stop.watch(n);
  std::shared_ptr<void> place;
  // A place given back between a failed take and the wait has notified `n` already.
  while (!(place = take()) && !stop.ready() && n->wait_until(deadline)) {
  }
  if (!place && !stop.ready()) place = take();
  stop.unwatch(n);
  std::lock_guard lock(waiters_mutex_);
  std::erase(waiters_, n);
  return place;
}

CaptureThread& CaptureThread::operator=(CaptureThread&& other) noexcept {
  if (this != &other) {
    let_go();
    stop_tx = std::move(other.stop_tx);
    handle = std::move(other.handle);
  }
  return *this;
}

void CaptureThread::let_go() {
  stop_tx.reset();
  // Joining here could wait for as long as a hung sound server holds the device call.
  handle.outlive();
}

void stop_and_join(CaptureThread& thread) {
  thread.stop_tx.offer(Unit{});
  thread.stop_tx.reset();
  thread.handle.join();
}

bool stop_and_join_for(CaptureThread& thread, std::chrono::milliseconds limit) {
  thread.stop_tx.offer(Unit{});
  thread.stop_tx.reset();
  if (thread.handle.join_for(limit)) return true;
  // Still inside a device call past its bound: it ends on its own once the call returns.
  thread.handle.outlive();
  return false;
}

std::string_view mic_path_name(MicPath) { return "Alsa"; }
std::string_view mic_path_word(MicPath) { return "alsa"; }

std::string format_mic_path(MicPath path) { return "mic: path=" + std::string(mic_path_word(path)); }

std::string format_mic_path_fields(const MicPath* path) {
  if (!path) return "mic_path=pending";
  return "mic_path=" + std::string(mic_path_word(*path)) +
         " mic_category=none win_aec=na win_ns=na win_agc=na win_bf=na";
}

std::string capture_thread_name(std::string_view prefix, std::string_view session_id) {
  return std::string(prefix) + std::string(base::utf8_prefix(session_id, 8));
}

base::ThreadOptions capture_thread_options(std::string_view name) { return base::ThreadOptions{std::string(name)}; }

}  // namespace quenzar::audio
