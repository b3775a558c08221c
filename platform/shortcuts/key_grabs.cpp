// The grab thread's queue and loop: jobs run in order against the X11 exchange, key events read
// between them, callers answered within their limit and a late job taken back.
#include "platform/shortcuts/key_grabs.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace quenzar::keygrab {

// The one queue: jobs for the grab thread, and the pipe that wakes it.
struct GrabQueue {
  std::mutex mutex;  // guards ops, closed and ended
  std::deque<std::function<void(GrabExchange*)>> ops;
  bool closed = false;  // no job is taken any more
  bool ended = false;   // the thread has left its loop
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
    q->ended = true;
    for (auto& op : q->ops) pending.push_back(std::move(op));
    q->ops.clear();
  }
  for (auto& op : pending) op(nullptr);  // without a connection each answers at once that it is closed
}

}  // namespace

X11KeyGrabs::X11KeyGrabs(std::string display, std::chrono::milliseconds limit)
    : display_(std::move(display)), limit_(limit), queue_(std::make_shared<GrabQueue>()) {}

Result<std::unique_ptr<X11KeyGrabs>> X11KeyGrabs::open(std::string display, std::chrono::milliseconds limit) {
  auto grabs = std::make_unique<X11KeyGrabs>(std::move(display), limit);
  QZ_CHECK(grabs->run<Ok>([](GrabExchange& x) -> Status { return x.connect(); }));
  return grabs;
}

X11KeyGrabs::~X11KeyGrabs() { close(); }

Status X11KeyGrabs::post(std::function<void(GrabExchange*)> job) {
  std::lock_guard lock(queue_->mutex);
  if (queue_->closed || queue_->ended) return Error(kClosed);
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
  queue_->ops.push_back(std::move(job));
  queue_->wake_up();
  return Ok{};
}

void X11KeyGrabs::note_connection(GrabQueue& q, const GrabExchange* x) { q.connected = x && x->connected(); }

std::string X11KeyGrabs::late_text() const {
  return fmt::format("the X {} did not answer within {} ms", queue_->connected ? "server" : "display", limit_.count());
}

void X11KeyGrabs::close() {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) return;
    queue_->closed = true;
  }
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // A thread inside an exchange with an X server that stopped answering cannot be interrupted: it
  // ends when the server answers or the process does, and shares only the queue it owns with us.
  if (!thread_.join_for(limit_)) thread_.outlive();
}

Status X11KeyGrabs::grab(const std::string& name, const KeyChord& chord, KeyHandler handler) {
  return run<Ok>([name, chord, handler = std::move(handler)](GrabExchange& x) { return x.grab(name, chord, handler); },
                 [name](GrabExchange& x) { (void)x.ungrab(name); });
}

Status X11KeyGrabs::ungrab(const std::string& name) {
  return run<Ok>([name](GrabExchange& x) { return x.ungrab(name); });
}

bool X11KeyGrabs::is_grabbed(const std::string& name) {
  auto held = run<bool>([name](GrabExchange& x) -> Result<bool> { return x.holds(name); });
  return held && *held;
}

}  // namespace quenzar::keygrab
