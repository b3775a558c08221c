#pragma once
// The key-grab service: one thread of its own, started by the first call, and one queue of jobs it
// runs in order against its X11 exchange (x11_grab_exchange.hpp), reading key events between them.
// `call` is the one way in and never waits. A call with a deadline has its answer by then: should
// the X server not have answered, a timer on the service's executor answers, and the job never
// takes effect (it is skipped when it has not started, and one that succeeds after all is taken
// back with its undo), so a key grab never stays held after its registration failed.
// Errors: the exchange's texts; "the X server did not answer within N ms" for a job late for its
// deadline; "the connection to the X display is closed" for a job the thread could not run; "the
// global-shortcut service has shut down" for a call after close().
// Threading: any thread but the grab thread itself; jobs, undos, key handlers and answers in time
// run on the grab thread, the answer of a late job on the executor.
#include "platform/base/result.hpp"
#include "platform/base/thread.hpp"
#include "platform/shortcuts/chord.hpp"
#include "platform/shortcuts/x11_grab_exchange.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quenzar::keygrab {

// How long a caller waits for its answer. A job nobody waits for has none (kNoDeadline): it runs
// when its turn comes, however late.
using Deadline = std::optional<std::chrono::milliseconds>;
inline constexpr Deadline kNoDeadline = std::nullopt;

struct GrabQueue;

class X11KeyGrabs {
 public:
  template <class R>
  using Job = std::function<Result<R>(GrabExchange&)>;
  using Undo = std::function<void(GrabExchange&)>;
  template <class R>
  using Answer = std::function<void(Result<R>)>;

  // Deadlines are timed on `timers`; `display` is $DISPLAY when empty; `limit` bounds close().
  // Nothing starts and nothing connects here.
  explicit X11KeyGrabs(boost::asio::any_io_executor timers, std::string display = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(2));
  ~X11KeyGrabs();  // close()
  X11KeyGrabs(const X11KeyGrabs&) = delete;
  X11KeyGrabs& operator=(const X11KeyGrabs&) = delete;

  // close()'s bound, and the deadline of a caller that waits no longer than the service does.
  std::chrono::milliseconds limit() const { return limit_; }

  // Queues `job` behind every call made before it; `answer` runs exactly once with its outcome or
  // with the deadline's error. A call that cannot be queued is answered before this returns.
  template <class R>
  void call(Job<R> job, Undo undo, Deadline deadline, Answer<R> answer) {
    auto shared = std::make_shared<Answer<R>>(std::move(answer));
    auto run = [job = std::move(job), shared](GrabExchange& x) -> Outcome {
      auto r = std::make_shared<Result<R>>(job(x));
      return {r->ok(), [r, shared] { (*shared)(std::move(*r)); }};
    };
    enqueue(std::move(run), std::move(undo), deadline, [shared](Error e) { (*shared)(Result<R>(std::move(e))); });
  }

  // Ends the grab thread: every grab released and the display disconnected, waiting at most the
  // limit. Calls queued but not run answer that the connection is closed, later ones that the
  // service has shut down.
  void close();

 private:
  // A job's outcome, typed away: whether it succeeded (to be undone when late) and its delivery.
  struct Outcome {
    bool ok = false;
    std::function<void()> deliver;
  };
  void enqueue(std::function<Outcome(GrabExchange&)> run, Undo undo, Deadline deadline,
               std::function<void(Error)> fail);
  std::string late_text(std::chrono::milliseconds deadline) const;

  boost::asio::any_io_executor timers_;
  std::string display_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<GrabQueue> queue_;
  base::Thread thread_;
};

}  // namespace quenzar::keygrab
