#pragma once
// The two timers of a relay session: the ping interval of an open session, and the bound on a close
// that waits for a peer that stopped answering (or reading). Errors: none. Threads: the session's
// strand, to which both timers are bound.
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

namespace quenzar::relay {

inline constexpr auto kPingInterval = std::chrono::seconds(5);

// A close asked for while a send waits for the server to take it lets a slow but working peer catch
// up; a peer that stalls longer is abandoned, otherwise nothing could ever end the session.
inline constexpr std::chrono::milliseconds kCloseGrace{2'000};

// A close asked for while connecting does not stop the attempt: a slow relay still gets the audio
// queued meanwhile. The attempt has no time limit of its own, but once its owner has let go of it
// (close(), or the object collected) nothing else could end a relay that accepted the connection and
// never answers, and the session, which keeps the host's event loop alive, would never end. So it
// gets this long to answer, and one that does not is reported as the failed attempt it is.
inline constexpr std::chrono::milliseconds kConnectWaitAfterClose{30'000};

// The wait above, shortened (never lengthened) by QUENZAR_TEST_ONLY_RELAY_CONNECT_WAIT_MS so that
// tests need not wait the full time.
inline std::chrono::milliseconds connect_wait() {
  if (const char* text = std::getenv("QUENZAR_TEST_ONLY_RELAY_CONNECT_WAIT_MS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    if (*end == '\0' && ms > 0 && ms <= kConnectWaitAfterClose.count()) return std::chrono::milliseconds(ms);
  }
  return kConnectWaitAfterClose;
}

inline std::string describe_wait(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

// The ping interval. Its first tick is due at once and taken by whoever starts it; later ticks keep
// their schedule, so ticks missed while the session was busy come back to back.
class PingTicker {
 public:
  template <class Executor>
  explicit PingTicker(const Executor& executor) : timer_(executor) {}

  // `handler(error_code)` runs when the next tick is due.
  template <class Handler>
  void start(Handler&& handler) {
    next_ = std::chrono::steady_clock::now();
    take(std::forward<Handler>(handler));
  }

  // Takes the tick that is due and waits for the next one.
  template <class Handler>
  void take(Handler&& handler) {
    next_ += kPingInterval;
    timer_.expires_at(next_);
    timer_.async_wait(std::forward<Handler>(handler));
  }

  void stop() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point next_;
};

// The bound on a close that waits. Each arm() starts a round; a round that stop() ended is over even
// when its timer had already fired and its handler waits its turn on the strand, so the handler is
// given the round it belongs to and asks current() before it acts.
class CloseWait {
 public:
  template <class Executor>
  explicit CloseWait(const Executor& executor) : timer_(executor) {}

  bool armed() const { return armed_; }
  std::chrono::milliseconds length() const { return length_; }

  // `handler(error_code, round)` runs when `length` has passed.
  template <class Handler>
  void arm(std::chrono::milliseconds length, Handler handler) {
    armed_ = true;
    length_ = length;
    timer_.expires_after(length);
    timer_.async_wait([round = round_, handler = std::move(handler)](const boost::system::error_code& ec) mutable {
      handler(ec, round);
    });
  }

  bool current(unsigned round) const { return armed_ && round == round_; }

  void stop() {
    armed_ = false;
    ++round_;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  bool armed_ = false;
  unsigned round_ = 0;
  std::chrono::milliseconds length_{0};
};

}  // namespace quenzar::relay
