// The grab thread's queue and loop: jobs run in order against the X11 exchange, key events read
// between them, callers answered by their deadline and a late job taken back.
#include "platform/shortcuts/key_grabs.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace quenzar::keygrab {

namespace {

constexpr const char* kClosed = "the connection to the X display is closed";
constexpr const char* kShutDown = "the global-shortcut service has shut down";

}  // namespace

// Whether the queue takes jobs: Open until close() (Closed) or until the thread leaves its loop on
// its own (Ended); either refuses every later job.
enum class QueueState { Open, Closed, Ended };

// The one queue: jobs for the grab thread, and the pipe that wakes it.
struct GrabQueue {
  std::mutex mutex;  // guards ops and state
  std::deque<std::function<void(GrabExchange*)>> ops;
  QueueState state = QueueState::Open;
  int wake[2] = {-1, -1};
  std::atomic<bool> connected{false};  // the exchange has a connection (a late job waits for the server)

  ~GrabQueue() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }
  void wake_up() {
    char byte = 1;
    (void)!::write(wake[1], &byte, 1);
  }
};

namespace {

// Who answers one call: its job, or its deadline's timer; whichever settles the ticket first.
//   Waiting --the job ran in time--> Answered; Waiting --the deadline passed--> Abandoned
// An Abandoned job is skipped when it has not started, and undone when it succeeds after all.
enum class TicketState { Waiting, Answered, Abandoned };

class Ticket {
 public:
  bool settle(TicketState to) {
    TicketState from = TicketState::Waiting;
    return state_.compare_exchange_strong(from, to);
  }
  bool abandoned() const { return state_ == TicketState::Abandoned; }

 private:
  std::atomic<TicketState> state_{TicketState::Waiting};
};

using Timer = boost::asio::steady_timer;

// Stops the deadline's timer of a call answered in time; the strand is the timer's only user.
void stop_timer(const std::shared_ptr<Timer>& timer) {
  if (timer) boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

void serve(const std::shared_ptr<GrabQueue>& q, const std::string& display, std::stop_token stop) {
  GrabExchange x(display);
  std::stop_callback wake(stop, [&q] { q->wake_up(); });
  std::deque<std::function<void(GrabExchange*)>> pending;
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{q->wake[0], POLLIN, 0}, {x.fd(), POLLIN, 0}};  // no connection: -1, left out
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    char drain[64];
    while (::read(q->wake[0], drain, sizeof drain) > 0) {
    }
    {
      std::lock_guard lock(q->mutex);
      pending.swap(q->ops);
    }
    if (stop.stop_requested()) break;
    for (; !pending.empty(); pending.pop_front()) {
      pending.front()(&x);
      q->connected = x.connected();
    }
    // Replies read while the jobs waited may have queued events behind them.
    x.dispatch_events();
  }
  x.end();
  {
    std::lock_guard lock(q->mutex);
    if (q->state == QueueState::Open) q->state = QueueState::Ended;
    for (auto& op : q->ops) pending.push_back(std::move(op));
    q->ops.clear();
  }
  for (auto& op : pending) op(nullptr);
}

}  // namespace

X11KeyGrabs::X11KeyGrabs(boost::asio::any_io_executor timers, std::string display, std::chrono::milliseconds limit)
    : timers_(std::move(timers)), display_(std::move(display)), limit_(limit), queue_(std::make_shared<GrabQueue>()) {}

X11KeyGrabs::~X11KeyGrabs() { close(); }

void X11KeyGrabs::enqueue(std::function<Outcome(GrabExchange&)> run, Undo undo, Deadline deadline,
                          std::function<void(Error)> fail) {
  auto ticket = std::make_shared<Ticket>();
  std::shared_ptr<Timer> timer;
  if (deadline) {
    // Started before the job is queued: the job's answer only ever stops it from the strand.
    timer = std::make_shared<Timer>(boost::asio::make_strand(timers_), *deadline);
    timer->async_wait([timer, ticket, fail, late = late_text(*deadline)](boost::system::error_code ec) {
      if (!ec && ticket->settle(TicketState::Abandoned)) fail(Error(late));
    });
  }
  auto op = [ticket, timer, run = std::move(run), undo = std::move(undo), fail, q = queue_](GrabExchange* x) {
    if (ticket->abandoned()) return;  // its caller has had its answer: the job never starts
    // Without a connection (the thread has ended) the job answers at once that it is closed.
    Outcome outcome = x ? run(*x) : Outcome{false, [fail] { fail(Error(kClosed)); }};
    // Before the answer: a caller that goes on to its next call must find the connection this job made.
    q->connected = x && x->connected();
    if (ticket->settle(TicketState::Answered)) {
      outcome.deliver();
      return stop_timer(timer);
    }
    if (outcome.ok && undo) undo(*x);
  };

  Status queued = [&]() -> Status {
    std::lock_guard lock(queue_->mutex);
    if (queue_->state == QueueState::Closed) return Error(kShutDown);
    if (queue_->state == QueueState::Ended) return Error(kClosed);
    if (!thread_.joinable()) {
      if (::pipe2(queue_->wake, O_CLOEXEC | O_NONBLOCK) != 0) return Error(std::strerror(errno));
      auto started = base::start_thread(
          {"quenzar-keygrab"}, [q = queue_, display = display_](std::stop_token stop) { serve(q, display, stop); });
      if (!started) {
        for (int& fd : queue_->wake) ::close(std::exchange(fd, -1));
        return Error("cannot start the key grab thread: " + started.error().message());
      }
      thread_ = std::move(*started);
    }
    queue_->ops.push_back(std::move(op));
    queue_->wake_up();
    return Ok{};
  }();
  if (queued) return;
  if (ticket->settle(TicketState::Answered)) fail(std::move(queued).error());
  stop_timer(timer);
}

std::string X11KeyGrabs::late_text(std::chrono::milliseconds deadline) const {
  return fmt::format("the X {} did not answer within {} ms", queue_->connected ? "server" : "display",
                     deadline.count());
}

void X11KeyGrabs::close() {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->state == QueueState::Closed) return;
    queue_->state = QueueState::Closed;
  }
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // A thread inside an exchange with an X server that stopped answering cannot be interrupted: it
  // ends when the server answers or the process does, and shares only the queue it owns with us.
  if (!thread_.join_for(limit_)) thread_.outlive();
}

}  // namespace quenzar::keygrab
