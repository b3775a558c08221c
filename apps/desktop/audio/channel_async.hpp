#pragma once
// Awaiting channels from an Asio coroutine without blocking a pool thread: the coroutine parks
// on a Notifier that the channel wakes, and resumes on its executor.
#include "apps/desktop/audio/channel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quenzar::audio {

namespace detail {
template <class Side>
struct WatchGuard {
  Side& side;
  std::shared_ptr<Notifier> n;
  WatchGuard(Side& s, std::shared_ptr<Notifier> notifier) : side(s), n(std::move(notifier)) { side.watch(n); }
  ~WatchGuard() { side.unwatch(n); }
};
}  // namespace detail

// The next value, or nothing once every sender is gone and the queue is drained.
template <class T, class Executor>
boost::asio::awaitable<std::optional<T>> async_recv(Receiver<T>& rx, Executor ex) {
  detail::WatchGuard guard(rx, std::make_shared<Notifier>());
  for (;;) {
    auto r = rx.try_recv();
    if (r.status == RecvStatus::Value) co_return std::move(r.value);
    if (r.status == RecvStatus::Closed) co_return std::nullopt;
    co_await guard.n->async_wait(ex, boost::asio::use_awaitable);
  }
}

// Waits for room in a bounded channel. False (the value is dropped) when the receiver is gone.
template <class T, class Executor>
boost::asio::awaitable<bool> async_send(Sender<T>& tx, T value, Executor ex) {
  if (!tx) co_return false;
  detail::WatchGuard guard(tx, std::make_shared<Notifier>());
  for (;;) {
    // offer() drops the value on Full, so hand it a copy until it can go.
    switch (tx.offer(value)) {
      case OfferResult::Sent:
        co_return true;
      case OfferResult::Closed:
        co_return false;
      case OfferResult::Full:
        break;
    }
    co_await guard.n->async_wait(ex, boost::asio::use_awaitable);
  }
}

}  // namespace quenzar::audio

#include <boost/asio/steady_timer.hpp>

namespace quenzar::audio {

// Waits (parked, not blocking a thread) until one of the receivers is ready or the deadline
// passes; returns the index of the first ready receiver, or nothing at the deadline.
template <class Executor, class... R>
boost::asio::awaitable<std::optional<std::size_t>> async_wait_any(Executor ex,
                                                                  std::chrono::steady_clock::time_point deadline,
                                                                  R&... receivers) {
  auto first_ready = [&]() -> std::optional<std::size_t> {
    std::optional<std::size_t> found;
    std::size_t i = 0;
    ((!found && receivers.ready() ? (void)(found = i) : (void)0, ++i), ...);
    return found;
  };
  auto n = std::make_shared<Notifier>();
  (receivers.watch(n), ...);
  std::optional<std::size_t> found;
  boost::asio::steady_timer timer(ex);
  bool timer_armed = false;
  while (!(found = first_ready())) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (!timer_armed && deadline != std::chrono::steady_clock::time_point::max()) {
      timer.expires_at(deadline);
      timer.async_wait([n](const boost::system::error_code& ec) {
        if (!ec) n->notify();
      });
      timer_armed = true;
    }
    co_await n->async_wait(ex, boost::asio::use_awaitable);
  }
  timer.cancel();
  (receivers.unwatch(n), ...);
  co_return found;
}

}  // namespace quenzar::audio
