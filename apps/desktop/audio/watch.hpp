#pragma once
// A single cell holding the latest value: the sender replaces it, receivers read the current
// value and can tell whether it changed since they last looked.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace quenzar::audio {

namespace detail {
template <class T>
struct WatchCore {
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {
    if (core_) seen_ = current_version();
  }
  // The current value; marks it as seen.
  T borrow_and_update() {
    std::lock_guard lock(core_->mutex);
    seen_ = core_->version;
    return core_->value;
  }
  T borrow() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }
  bool has_changed() const { return current_version() != seen_; }

 private:
  std::uint64_t current_version() const {
    std::lock_guard lock(core_->mutex);
    return core_->version;
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}
  // Replaces the value and advances the version; the previous value is dropped.
  void send_replace(T value) {
    std::lock_guard lock(core_->mutex);
    core_->value = std::move(value);
    ++core_->version;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(core_); }

 private:
  std::shared_ptr<detail::WatchCore<T>> core_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>();
  core->value = std::move(initial);
  return {WatchSender<T>(core), WatchReceiver<T>(core)};
}

}  // namespace quenzar::audio
