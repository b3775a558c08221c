// The portal session's state machine (portal_step) and the thread that runs binds one at a time,
// makes a successful one current and closes the session it replaces.
#include "apps/desktop/shortcuts/portal_shortcuts.hpp"

#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

namespace quenzar::shortcuts {

namespace {
constexpr std::string_view kTarget = "quenzar_hud_lib::shortcuts::portal";
constexpr const char* kStopped = "the portal session was stopped";
// How long the stopped thread waits for the calls it cancelled to come back.
constexpr std::chrono::seconds kDrainLimit{2};
}  // namespace

PortalStep portal_step(PortalState state, PortalEvent event) {
  if (event == PortalEvent::Stop) return PortalStep::StopAll;
  if (event == PortalEvent::BindAsked) {
    if (state == PortalState::Idle || state == PortalState::Bound) return PortalStep::BeginBind;
    return state == PortalState::Stopped ? PortalStep::StopAll : PortalStep::Wait;
  }
  struct Row {
    PortalState state;
    PortalEvent event;
    PortalStep step;
  };
  static constexpr Row kAwaited[] = {
      {PortalState::Connecting, PortalEvent::Connected, PortalStep::FindOwner},
      {PortalState::FindingOwner, PortalEvent::OwnerFound, PortalStep::Register},
      {PortalState::Registering, PortalEvent::Registered, PortalStep::CreateSession},
      {PortalState::CreatingSession, PortalEvent::Answered, PortalStep::BindShortcuts},
      {PortalState::Binding, PortalEvent::Answered, PortalStep::Serve},
      {PortalState::Closing, PortalEvent::Closed, PortalStep::Finish},
  };
  for (const auto& row : kAwaited)
    if (row.state == state && row.event == event) return row.step;
  return PortalStep::Unexpected;
}

std::string_view portal_state_name(PortalState state) {
  static constexpr std::string_view kNames[] = {
      "idle",  "connecting", "finding the portal's owner", "registering", "creating the session", "binding", "closing",
      "bound", "stopped"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(PortalState::Stopped) + 1);
  return kNames[static_cast<std::size_t>(state)];
}

std::string_view portal_event_name(PortalEvent event) {
  static constexpr std::string_view kNames[] = {"bind asked", "connected", "owner found", "registered",
                                                "answer",     "closed",    "stop"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(PortalEvent::Stop) + 1);
  return kNames[static_cast<std::size_t>(event)];
}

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
        asked->self->advance(nullptr, PortalEvent::BindAsked, PortalResponse{});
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
  advance(nullptr, PortalEvent::Stop, PortalResponse{});
  // The calls cancelled by the stop come back within a few iterations; binds asked for before it
  // are answered by them too.
  iterate_until(ctx_, kDrainLimit, [this] {
    return std::all_of(dropped_.begin(), dropped_.end(), [](const auto& link) { return link.expired(); });
  });
  while (g_main_context_pending(ctx_)) g_main_context_iteration(ctx_, FALSE);
  g_main_context_pop_thread_default(ctx_);
}

void PortalShortcuts::advance(const PortalLink* from, PortalEvent event, Result<PortalResponse> outcome) {
  if (from && from != attempt_.get() && from != closing_.get()) {
    log::debug(kTarget, "global_shortcuts: {} from a portal connection no longer in use, ignored",
               portal_event_name(event));
    return;
  }
  const PortalStep step = portal_step(state_, event);
  if (step == PortalStep::Unexpected) return unexpected(event);
  // Only the attempt's own steps report failures; a closing and the session's own events never do.
  const bool attempt_step = step >= PortalStep::FindOwner && step <= PortalStep::Serve;
  if (attempt_step && !outcome) return fail(std::move(outcome).error());
  switch (step) {
    case PortalStep::BeginBind:
      return begin_bind();
    case PortalStep::Wait:
      return;
    case PortalStep::StopAll:
      return stop_here();
    case PortalStep::FindOwner:
      state_ = PortalState::FindingOwner;
      return attempt_->find_owner();
    case PortalStep::Register:
      state_ = PortalState::Registering;
      return attempt_->register_app();
    case PortalStep::CreateSession:
      state_ = PortalState::CreatingSession;
      return attempt_->create_session();
    case PortalStep::BindShortcuts: {
      auto handle = session_handle_of(outcome->results.get());
      if (!handle) return fail(std::move(handle).error());
      state_ = PortalState::Binding;
      return attempt_->bind_shortcuts(*handle);
    }
    case PortalStep::Serve:
      return bound(*outcome);
    case PortalStep::Finish:
      return finish();
    case PortalStep::Unexpected:
      return unexpected(event);
  }
}

void PortalShortcuts::begin_bind() {
  if (waiting_.empty()) return;
  Waiting next = std::move(waiting_.front());
  waiting_.pop_front();
  done_ = std::move(next.done);
  attempt_ = std::make_shared<PortalLink>(std::move(next.request),
                                          [this](const PortalLink& from, PortalEvent event, Result<PortalResponse> r) {
                                            advance(&from, event, std::move(r));
                                          });
  state_ = PortalState::Connecting;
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
  state_ = PortalState::Closing;
  if (closing_) return closing_->close(true);
  finish();
}

// The attempt's connection is closed before the bind answers; the current session keeps serving.
void PortalShortcuts::fail(Error error) {
  outcome_ = std::move(error);
  closing_ = std::move(attempt_);
  state_ = PortalState::Closing;
  closing_->close(false);
}

// An event the state does not wait for is a fault of this program, never the portal's: the
// attempt fails as on any failure, and a closing lets go of its link without waiting.
void PortalShortcuts::unexpected(PortalEvent event) {
  log::error(kTarget, "global_shortcuts: unexpected {} while {}", portal_event_name(event), portal_state_name(state_));
  switch (state_) {
    case PortalState::Connecting:
    case PortalState::FindingOwner:
    case PortalState::Registering:
    case PortalState::CreatingSession:
    case PortalState::Binding:
      return fail(Error(fmt::format("the portal binding went wrong: unexpected {} while {}", portal_event_name(event),
                                    portal_state_name(state_))));
    case PortalState::Closing:
      closing_->drop();
      dropped_.push_back(closing_);
      return finish();
    case PortalState::Idle:
    case PortalState::Bound:
    case PortalState::Stopped:
      return;  // no link in use: only a bind asked for or the stop reach these states
  }
}

void PortalShortcuts::finish() {
  closing_.reset();
  state_ = current_ ? PortalState::Bound : PortalState::Idle;
  answer(std::exchange(outcome_, Ok{}));
  begin_bind();
}

void PortalShortcuts::answer(Status outcome) {
  if (auto done = std::exchange(done_, nullptr)) done(std::move(outcome));
}

// At exit nothing is said to the portal: its sessions end with the connections that made them.
void PortalShortcuts::stop_here() {
  state_ = PortalState::Stopped;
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
