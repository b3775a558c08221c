#pragma once
// The framework's global-shortcut module for X11 sessions (the "native" backend): the page's
// accelerators become root-window key grabs on the X display, reported to a delivery function
// when pressed and released. Every call is a job of the grab thread's one queue
// (platform/shortcuts/key_grabs.hpp), run in the order made; the display is opened by the first
// grab, so a session without one fails only the calls that need it.
// Errors: texts naming the accelerator. Threading: any thread but the grab thread; the waiting
// calls wait a bounded time for the X server; jobs, answers and deliveries run on the grab thread.
#include "platform/base/result.hpp"
#include "platform/shortcuts/key_grabs.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quenzar::shortcuts {

class NativeShortcuts {
 public:
  using Delivery = std::function<void(const std::string& accelerator, keygrab::KeyState state)>;

  explicit NativeShortcuts(std::string display = {}, std::chrono::milliseconds limit = std::chrono::seconds(2));
  ~NativeShortcuts();

  // Each waits at most the limit for its job.
  bool is_registered(const std::string& accelerator);
  // Grabs every accelerator or none of them.
  Status register_shortcuts(const std::vector<std::string>& accelerators, Delivery deliver);
  Status unregister_shortcuts(const std::vector<std::string>& accelerators);
  // Releases every grab and the display (at exit); later registrations fail, since whoever
  // would hear their keys may be gone.
  void close();

  // For callers that must not wait: `job` is queued behind every call made before it and
  // `answer` gets its outcome on the grab thread (see X11KeyGrabs::submit); once closed, the
  // shut-down error at once.
  template <class R>
  void submit(std::shared_ptr<keygrab::Ticket> ticket, keygrab::X11KeyGrabs::Job<R> job,
              keygrab::X11KeyGrabs::Undo undo, std::function<void(Result<R>)> answer) {
    if (closed_) return answer(Error(kShutDown));
    grabs_.submit<R>(std::move(ticket), std::move(job), std::move(undo), std::move(answer));
  }
  // The same for callers that want their answer within the limit all the same, with nothing
  // waiting: a timer on `executor` answers the error of a job the X server leaves unanswered, and
  // the job, if it succeeds after all, is taken back with `undo`. `answer` runs exactly once.
  template <class R>
  void submit_bounded(const boost::asio::any_io_executor& executor, keygrab::X11KeyGrabs::Job<R> job,
                      keygrab::X11KeyGrabs::Undo undo, std::function<void(Result<R>)> answer) {
    auto ticket = std::make_shared<keygrab::Ticket>();
    auto timer = std::make_shared<boost::asio::steady_timer>(boost::asio::make_strand(executor), limit());
    // Started before the job is queued: the job's answer only ever cancels it from the strand.
    timer->async_wait([timer, ticket, answer, late = grabs_.late_text()](boost::system::error_code ec) {
      if (!ec && ticket->abandon()) answer(Error(late));
    });
    auto settle = [timer, answer](Result<R> r) {
      answer(std::move(r));
      boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    };
    submit<R>(std::move(ticket), std::move(job), std::move(undo), std::move(settle));
  }
  std::chrono::milliseconds limit() const { return grabs_.limit(); }

  // The calls themselves, for jobs on the grab thread.
  static Status register_on(keygrab::GrabExchange& x, const std::vector<std::string>& accelerators, Delivery deliver);
  static Status unregister_on(keygrab::GrabExchange& x, const std::vector<std::string>& accelerators);

 private:
  static constexpr const char* kShutDown = "the global-shortcut service has shut down";
  std::atomic<bool> closed_{false};
  keygrab::X11KeyGrabs grabs_;
};

}  // namespace quenzar::shortcuts
