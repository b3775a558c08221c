#pragma once
// Channels between operating-system threads and the pipeline task.
//
// One receiver, any number of senders. Bounded channels (capacity > 0) make `send` block while
// they are full; `offer` never blocks. When every sender is gone the receiver drains what is
// queued and then sees the end; when the receiver is gone every send fails at once.
// Any number of Notifiers may watch a channel: they are woken on every change (a value queued
// or taken, either side closing), which is what the multi-channel waits below are built on.
#include "apps/desktop/audio/notifier.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quenzar::audio {

// The value of a channel that only signals (stop channels).
struct Unit {};

namespace detail {

template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::vector<std::shared_ptr<Notifier>> watchers;

  void watch(std::shared_ptr<Notifier> n) {
    std::lock_guard lock(mutex);
    watchers.push_back(std::move(n));
  }
  void unwatch(const std::shared_ptr<Notifier>& n) {
    std::lock_guard lock(mutex);
    std::erase(watchers, n);
  }

  // Called with the lock held; the notifications happen after it is released.
  std::vector<std::shared_ptr<Notifier>> snapshot() { return watchers; }
  static void wake(const std::vector<std::shared_ptr<Notifier>>& list) {
    for (auto& n : list) n->notify();
  }
};

}  // namespace detail

enum class OfferResult { Sent, Full, Closed };

template <class T>
class Receiver;
template <class T>
class WeakSender;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : core_(o.core_) { add(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return core_ != nullptr; }

  // Blocks while a bounded channel is full. False (the value is dropped) when the receiver is gone.
  bool send(T value) {
    if (!core_) return false;
    std::vector<std::shared_ptr<Notifier>> wake;
    {
      std::unique_lock lock(core_->mutex);
      core_->not_full.wait(lock, [&] {
        return !core_->receiver_alive || core_->capacity == 0 || core_->queue.size() < core_->capacity;
      });
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
      wake = core_->snapshot();
    }
    detail::ChannelCore<T>::wake(wake);
    return true;
  }

  // Never blocks; on Full or Closed the value is dropped.
  OfferResult offer(T value) {
    if (!core_) return OfferResult::Closed;
    std::vector<std::shared_ptr<Notifier>> wake;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return OfferResult::Closed;
      if (core_->capacity != 0 && core_->queue.size() >= core_->capacity) return OfferResult::Full;
      core_->queue.push_back(std::move(value));
      wake = core_->snapshot();
    }
    detail::ChannelCore<T>::wake(wake);
    return OfferResult::Sent;
  }

  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return !core_->receiver_alive;
  }

  // Wake `n` whenever the channel changes (used to wait for room without blocking a thread).
  void watch(std::shared_ptr<Notifier> n) {
    if (core_) core_->watch(std::move(n));
  }
  void unwatch(const std::shared_ptr<Notifier>& n) {
    if (core_) core_->unwatch(n);
  }

  WeakSender<T> downgrade() const;

  void reset() {
    if (!core_) return;
    std::vector<std::shared_ptr<Notifier>> wake;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->senders == 0) wake = core_->snapshot();
    }
    detail::ChannelCore<T>::wake(wake);
    core_.reset();
  }

 private:
  friend class WeakSender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { add(); }
  void add() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// Yields a sender only while another sender is alive (it never keeps the channel open itself).
template <class T>
class WeakSender {
 public:
  WeakSender() = default;
  std::optional<Sender<T>> upgrade() const {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    {
      std::lock_guard lock(core->mutex);
      if (core->senders == 0) return std::nullopt;
      ++core->senders;
    }
    Sender<T> s;
    s.core_ = std::move(core);
    return s;
  }

 private:
  friend class Sender<T>;
  std::weak_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
WeakSender<T> Sender<T>::downgrade() const {
  WeakSender<T> w;
  w.core_ = core_;
  return w;
}

enum class RecvStatus { Value, Empty, Closed };

template <class T>
struct TryRecv {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  explicit operator bool() const { return core_ != nullptr; }

  TryRecv<T> try_recv() {
    TryRecv<T> out;
    if (!core_) {
      out.status = RecvStatus::Closed;
      return out;
    }
    std::vector<std::shared_ptr<Notifier>> wake;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->queue.empty()) {
        out.value.emplace(std::move(core_->queue.front()));
        core_->queue.pop_front();
        out.status = RecvStatus::Value;
        wake = core_->snapshot();
      } else {
        out.status = core_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
      }
    }
    if (out.status == RecvStatus::Value) {
      core_->not_full.notify_one();
      detail::ChannelCore<T>::wake(wake);
    }
    return out;
  }

  // Blocks until a value arrives (returned) or every sender is gone and the queue is drained.
  std::optional<T> recv() { return recv_until(std::chrono::steady_clock::time_point::max()).value; }

  // As recv(), but gives up at the deadline (status Empty).
  TryRecv<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!core_) return {RecvStatus::Closed, std::nullopt};
    auto n = std::make_shared<Notifier>();
    watch(n);
    TryRecv<T> r;
    for (;;) {
      r = try_recv();
      if (r.status != RecvStatus::Empty) break;
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        n->wait();
      } else if (!n->wait_until(deadline)) {
        r = try_recv();
        break;
      }
    }
    unwatch(n);
    return r;
  }

  // A value is queued, or the channel has ended: the next try_recv will not say Empty.
  bool ready() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return !core_->queue.empty() || core_->senders == 0;
  }

  std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->queue.size();
  }

  void watch(std::shared_ptr<Notifier> n) {
    if (core_) core_->watch(std::move(n));
  }
  void unwatch(const std::shared_ptr<Notifier>& n) {
    if (core_) core_->unwatch(n);
  }

  // Drops the receiving side: queued values are discarded and every sender fails from now on.
  void close() {
    if (!core_) return;
    std::vector<std::shared_ptr<Notifier>> wake;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      core_->queue.clear();
      wake = core_->snapshot();
    }
    core_->not_full.notify_all();
    detail::ChannelCore<T>::wake(wake);
    core_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// capacity 0 makes an unbounded channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  core->capacity = capacity;
  return {Sender<T>(core), Receiver<T>(core)};
}
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}
template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded() {
  return make_channel<T>(0);
}

// Blocks until one of the receivers is ready (see Receiver::ready) or the deadline passes.
// Returns the index of the first ready receiver in argument order, or nothing at the deadline.
template <class... R>
std::optional<std::size_t> wait_any(std::chrono::steady_clock::time_point deadline, R&... receivers) {
  auto n = std::make_shared<Notifier>();
  (receivers.watch(n), ...);
  std::optional<std::size_t> found;
  for (;;) {
    std::size_t i = 0;
    ((!found && receivers.ready() ? (void)(found = i) : (void)0, ++i), ...);
    if (found) break;
    if (!n->wait_until(deadline)) {
      i = 0;
      ((!found && receivers.ready() ? (void)(found = i) : (void)0, ++i), ...);
      break;
    }
  }
  (receivers.unwatch(n), ...);
  return found;
}

}  // namespace quenzar::audio
