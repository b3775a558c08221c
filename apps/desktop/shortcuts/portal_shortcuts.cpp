#include "apps/desktop/shortcuts/portal_shortcuts.hpp"

#include "platform/log/log.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

namespace quenzar::shortcuts {

namespace {
constexpr std::string_view kTarget = "quenzar_hud_lib::shortcuts::portal";
constexpr const char* kStopped = "the portal session was stopped";
// How long the stopped thread waits for the calls it cancelled to come back.
constexpr std::chrono::seconds kDrainLimit{2};
}  // namespace

PortalShortcuts::PortalShortcuts() : ctx_(g_main_context_new()) {}

PortalShortcuts::~PortalShortcuts() {
  stop();
  g_main_context_unref(ctx_);
}

void PortalShortcuts::bind(BindRequest request, Done done) {
  struct Asked {
    PortalShortcuts* self;
    Waiting bind;
  };
  std::unique_lock lock(mutex_);
  if (stopped_) {
    lock.unlock();
    return done(Error(kStopped));
  }
  if (!thread_.joinable()) {
    auto started = base::start_thread({"quenzar-portal"}, [this](std::stop_token stop) { serve(stop); });
    if (!started) {
      lock.unlock();
      return done(std::move(started).error());
    }
    thread_ = std::move(*started);
  }
  // Attached, never run here: the caller may be the portal thread itself, inside a transition.
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer data) -> gboolean {
        auto* asked = static_cast<Asked*>(data);
        asked->self->waiting_.push_back(std::move(asked->bind));
        asked->self->advance(PortalEvent::BindAsked, PortalResponse{});
        return G_SOURCE_REMOVE;
      },
      new Asked{this, {std::move(request), std::move(done)}}, [](gpointer data) { delete static_cast<Asked*>(data); });
  g_source_attach(idle, ctx_);
  g_source_unref(idle);
}

std::optional<std::string> PortalShortcuts::current_handle() const {
  std::lock_guard lock(mutex_);
  return current_handle_;
}

void PortalShortcuts::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;  // no bind is attached after this; the thread answers those attached before
  }
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void PortalShortcuts::serve(std::stop_token stop) {
  g_main_context_push_thread_default(ctx_);
  {
    std::stop_callback wake(stop, [this] { g_main_context_wakeup(ctx_); });
    while (!stop.stop_requested()) g_main_context_iteration(ctx_, TRUE);
  }
  advance(PortalEvent::Stop, PortalResponse{});
  // The calls cancelled by the stop come back within a few iterations; binds asked for before it
  // are answered by them too.
  iterate_until(ctx_, kDrainLimit, [this] {
    return std::all_of(dropped_.begin(), dropped_.end(), [](const auto& link) { return link.expired(); });
  });
  while (g_main_context_pending(ctx_)) g_main_context_iteration(ctx_, FALSE);
  g_main_context_pop_thread_default(ctx_);
}

// The one place the portal session changes state.
void PortalShortcuts::advance(PortalEvent event, Result<PortalResponse> outcome) {
  if (event == PortalEvent::Stop) return stop_here();
  switch (state_) {
    case State::Idle:
    case State::Bound:
      if (event == PortalEvent::BindAsked) begin_bind();
      return;
    case State::Creating:
      if (!outcome) return fail(std::move(outcome).error());
      switch (event) {
        case PortalEvent::Connected:
          return attempt_->find_owner();
        case PortalEvent::OwnerFound:
          return attempt_->register_app();
        case PortalEvent::Registered:
          return attempt_->create_session();
        case PortalEvent::Answered: {
          auto handle = session_handle_of(outcome->results.get());
          if (!handle) return fail(std::move(handle).error());
          state_ = State::Binding;
          return attempt_->bind_shortcuts(*handle);
        }
        default:
          return;  // a bind asked for meanwhile waits its turn
      }
    case State::Binding:
      if (event != PortalEvent::Answered) return;
      if (!outcome) return fail(std::move(outcome).error());
      return bound(*outcome);
    case State::Closing:
      if (event == PortalEvent::Closed) finish();
      return;
    case State::Stopped:
      if (event == PortalEvent::BindAsked) stop_here();
      return;
  }
}

void PortalShortcuts::begin_bind() {
  if (waiting_.empty()) return;
  Waiting next = std::move(waiting_.front());
  waiting_.pop_front();
  done_ = std::move(next.done);
  attempt_ = std::make_shared<PortalLink>(
      std::move(next.request), [this](PortalEvent event, Result<PortalResponse> r) { advance(event, std::move(r)); });
  state_ = State::Creating;
  attempt_->connect();
}

// The new session serves from now on; the one it replaces is closed before the bind answers.
void PortalShortcuts::bound(const PortalResponse& answer) {
  log::info(kTarget, "global_shortcuts: portal bound {}", describe_bound(read_bound_shortcuts(answer.results.get())));
  attempt_->serve();
  {
    std::lock_guard lock(mutex_);
    current_handle_ = attempt_->handle();
  }
  outcome_ = Ok{};
  closing_ = std::exchange(current_, std::move(attempt_));
  state_ = State::Closing;
  if (closing_) return closing_->close(true);
  finish();
}

// The attempt's connection is closed before the bind answers; the current session keeps serving.
void PortalShortcuts::fail(Error error) {
  outcome_ = std::move(error);
  closing_ = std::move(attempt_);
  state_ = State::Closing;
  closing_->close(false);
}

void PortalShortcuts::finish() {
  closing_.reset();
  state_ = current_ ? State::Bound : State::Idle;
  answer(std::exchange(outcome_, Ok{}));
  begin_bind();
}

void PortalShortcuts::answer(Status outcome) {
  if (auto done = std::exchange(done_, nullptr)) done(std::move(outcome));
}

// At exit nothing is said to the portal: its sessions end with the connections that made them.
void PortalShortcuts::stop_here() {
  state_ = State::Stopped;
  for (auto* link : {&attempt_, &current_, &closing_}) {
    if (!*link) continue;
    (*link)->drop();
    dropped_.push_back(*link);
    link->reset();
  }
  answer(Error(kStopped));
  for (; !waiting_.empty(); waiting_.pop_front()) waiting_.front().done(Error(kStopped));
}

}  // namespace quenzar::shortcuts
