#pragma once
// The process's portal session for global shortcuts. Binds run one at a time, each on a new
// session-bus connection: a successful bind becomes current and the session it replaces is closed
// before the bind answers; a failed bind closes its own connection and leaves the current session
// serving. All bus traffic runs on one thread this object owns, with a main context of its own,
// so a user who takes minutes to answer the portal's dialog holds no runtime thread; stop() ends
// that thread at exit and joins it, after which no activation reaches anybody.
// Errors: the bind's text. Threading: bind and current_handle from any thread; `done` and the
// activation callback run on the portal thread; stop and the destructor on any other thread.
#include "apps/desktop/shortcuts/portal_link.hpp"
#include "platform/base/thread.hpp"

#include <gio/gio.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quenzar::shortcuts {

// The portal session's states:
//   Idle or Bound --bind--> Connecting --> FindingOwner --> Registering --> CreatingSession
//     --> Binding --bound--> Closing --> Bound
//   Connecting to Binding --failure--> Closing --> Bound, or Idle when nothing was bound yet
//   any --stop--> Stopped
// Closing closes the session a bound attempt replaces (if any), or a failed attempt's connection.
enum class PortalState {
  Idle,
  Connecting,
  FindingOwner,
  Registering,
  CreatingSession,
  Binding,
  Closing,
  Bound,
  Stopped
};

// What the session does on an event in a state: the machine's table, apart from the work.
enum class PortalStep {
  BeginBind,  // the next waiting bind starts
  Wait,       // a bind asked for meanwhile waits its turn
  StopAll,    // connections let go, every bind answered
  FindOwner,  // the attempt's next step, each taken only on a successful outcome
  Register,
  CreateSession,
  BindShortcuts,
  Serve,       // the attempt is bound and replaces the current session
  Finish,      // the closing is over: answer, then the next bind
  Unexpected,  // an error: the attempt fails, a closing lets go of its link
};
PortalStep portal_step(PortalState state, PortalEvent event);
std::string_view portal_state_name(PortalState state);
std::string_view portal_event_name(PortalEvent event);

class PortalShortcuts {
 public:
  using Done = std::function<void(Status)>;

  PortalShortcuts();
  ~PortalShortcuts();  // stop()
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  // Binds `request`'s shortcuts in a new session; `done` runs once, when this bind is over.
  void bind(BindRequest request, Done done);

  // The handle of the current session, if one was bound.
  std::optional<std::string> current_handle() const;

  // Ends the portal thread: a bind under way or waiting answers an error, the connections close
  // without a word to the portal, and no activation is passed on after this returns.
  void stop();

 private:
  struct Waiting {
    BindRequest request;
    Done done;
  };

  void serve(std::stop_token stop);
  // The one place the portal session changes state. `from` is the link that reported the event,
  // none for a bind asked for or the stop.
  void advance(const PortalLink* from, PortalEvent event, Result<PortalResponse> outcome);
  void begin_bind();
  void bound(const PortalResponse& answer);
  void fail(Error error);
  void unexpected(PortalEvent event);
  void finish();
  void stop_here();
  void answer(Status outcome);

  GMainContext* ctx_;

  mutable std::mutex mutex_;  // guards the three members below
  bool stopped_ = false;
  std::optional<std::string> current_handle_;
  base::Thread thread_;  // started by the first bind

  // The portal thread's own: the state, what it works on, and the binds that wait their turn.
  PortalState state_ = PortalState::Idle;
  std::shared_ptr<PortalLink> attempt_;  // the bind under way (Connecting to Binding)
  std::shared_ptr<PortalLink> current_;  // the bound session, serving activations
  std::shared_ptr<PortalLink> closing_;  // replaced, or a failed attempt's (Closing)
  Done done_;                            // the bind under way's answer ...
  Status outcome_;                       // ... once its Closing is over
  std::deque<Waiting> waiting_;
  std::vector<std::weak_ptr<PortalLink>> dropped_;  // let go unfinished, their calls still returning
};

}  // namespace quenzar::shortcuts
