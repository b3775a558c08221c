#pragma once
// The grab thread: one thread of its own, started by the first job, and one queue of jobs it runs
// in order against its X11 exchange (x11_grab_exchange.hpp), reading key events between them. A
// caller waits for its job's answer at most the limit, or not at all: a job whose caller gave up
// never takes effect (it is skipped when it has not started, and one that succeeds after all is
// taken back with its undo), so a key grab never stays held after its registration failed.
// Errors: the exchange's texts; "the X server did not answer within N ms" for a job not answered
// in time; "the connection to the X display is closed" once closed.
// Threading: any thread but the grab thread itself; jobs, answers and key handlers run on it.
#include "platform/base/result.hpp"
#include "platform/base/thread.hpp"
#include "platform/shortcuts/chord.hpp"
#include "platform/shortcuts/x11_grab_exchange.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quenzar::keygrab {

// One job's claim to its answer. Whoever waits for it gives up with abandon().
class Ticket {
 public:
  // True when the job had not answered yet: its answer never comes, and a success is undone.
  bool abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = !answered_;
    return abandoned_;
  }

 private:
  friend class X11KeyGrabs;
  std::mutex mutex_;
  bool abandoned_ = false;
  bool answered_ = false;
};

struct GrabQueue;

class X11KeyGrabs {
 public:
  template <class R>
  using Job = std::function<Result<R>(GrabExchange&)>;
  using Undo = std::function<void(GrabExchange&)>;

  // `display` is $DISPLAY when empty; nothing starts and nothing connects here.
  explicit X11KeyGrabs(std::string display = {}, std::chrono::milliseconds limit = std::chrono::seconds(2));
  // A grab thread connected to `display` within `limit`.
  static Result<std::unique_ptr<X11KeyGrabs>> open(std::string display = {},
                                                   std::chrono::milliseconds limit = std::chrono::seconds(2));
  ~X11KeyGrabs();  // close()
  X11KeyGrabs(const X11KeyGrabs&) = delete;
  X11KeyGrabs& operator=(const X11KeyGrabs&) = delete;

  std::chrono::milliseconds limit() const { return limit_; }

  // Queues `job`; its outcome reaches `answer` on the grab thread unless `ticket` was abandoned
  // first. When the job cannot be queued, `answer` has the error before this returns.
  template <class R>
  void submit(std::shared_ptr<Ticket> ticket, Job<R> job, Undo undo, std::function<void(Result<R>)> answer) {
    auto run = [ticket, job = std::move(job), undo = std::move(undo), answer, q = queue_](GrabExchange* x) {
      {
        std::lock_guard lock(ticket->mutex_);
        if (ticket->abandoned_) return;
      }
      Result<R> r = x ? job(*x) : Result<R>(Error(kClosed));
      // Before the answer: a caller that goes on to its next call must find the connection this job made.
      note_connection(*q, x);
      bool deliver = false;
      {
        std::lock_guard lock(ticket->mutex_);
        deliver = ticket->answered_ = !ticket->abandoned_;
      }
      if (deliver) return answer(std::move(r));
      if (r.ok() && undo && x) undo(*x);
    };
    if (auto queued = post(std::move(run)); !queued) answer(std::move(queued).error());
  }

  // Runs `job` and waits at most the limit for its answer.
  template <class R>
  Result<R> run(Job<R> job, Undo undo = {}) {
    struct Box {
      std::mutex mutex;
      std::condition_variable ready;
      std::optional<Result<R>> answer;
    };
    auto box = std::make_shared<Box>();
    auto ticket = std::make_shared<Ticket>();
    submit<R>(ticket, std::move(job), std::move(undo), [box](Result<R> r) {
      std::lock_guard lock(box->mutex);
      box->answer.emplace(std::move(r));
      box->ready.notify_all();
    });
    std::unique_lock lock(box->mutex);
    if (!box->ready.wait_for(lock, limit_, [&] { return box->answer.has_value(); }) && ticket->abandon())
      return Error(late_text());
    box->ready.wait(lock, [&] { return box->answer.has_value(); });  // answered as the limit passed
    return std::move(*box->answer);
  }

  // The error of a job whose caller stopped waiting: the display's while nothing is connected yet.
  std::string late_text() const;

  Status grab(const std::string& name, const KeyChord& chord, KeyHandler handler);
  Status ungrab(const std::string& name);
  bool is_grabbed(const std::string& name);

  // Ends the grab thread: every grab released and the display disconnected, waiting at most the
  // limit. Jobs queued or submitted later answer that the connection is closed.
  void close();

 private:
  static constexpr const char* kClosed = "the connection to the X display is closed";
  Status post(std::function<void(GrabExchange*)> job);

  std::string display_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<GrabQueue> queue_;
  static void note_connection(GrabQueue& q, const GrabExchange* x);
  base::Thread thread_;
};

}  // namespace quenzar::keygrab
