#pragma once
// The process's current portal session and the binds that replace it, one at a time: a second
// bind waits until the first has finished, its replaced session included. A successful bind
// becomes current and the session it replaces is closed (its listener ended, its connection
// closed) before the bind answers; a failed bind leaves the current session serving.
// Errors: the bind's text. Threading: any thread; `done` runs on a portal thread.
#include "apps/desktop/shortcuts/portal_session.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quenzar::shortcuts {

class PortalShortcuts : public std::enable_shared_from_this<PortalShortcuts> {
 public:
  using Done = std::function<void(Status)>;

  // Binds `request`'s shortcuts in a new session; `done` runs once, when this bind is over.
  void bind(BindRequest request, Done done);

  // The handle of the current session, if one was bound.
  std::optional<std::string> current_handle() const;

 private:
  void start(BindRequest request, Done done);
  void finish(const Done& done, Status outcome);

  mutable std::mutex mutex_;
  bool busy_ = false;
  std::deque<std::pair<BindRequest, Done>> waiting_;
  std::shared_ptr<PortalSession> current_;
};

}  // namespace quenzar::shortcuts
