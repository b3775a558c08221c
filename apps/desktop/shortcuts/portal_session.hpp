#pragma once
// One portal session: registering with the host registry, CreateSession, BindShortcuts and then
// listening for Activated, all on a thread of its own with its own main context and its own bus
// connection, so a user who takes minutes to answer the portal's dialog holds no runtime thread.
// Only signals sent by the portal's current owner count, and only activations of the ids bound.
// Errors: the texts the page sees. Threading: the callbacks run on the session's thread.
#include "apps/desktop/shortcuts/accelerator.hpp"
#include "platform/base/result.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quenzar::shortcuts {

struct PortalLimits {
  std::chrono::milliseconds response{std::chrono::seconds(120)};  // the wait for each Response
  std::chrono::milliseconds call{std::chrono::seconds(25)};       // connecting, each method call
};

struct BindRequest {
  std::string app_id;
  std::vector<PortalShortcut> shortcuts;
  std::function<void(const std::string& id)> on_activated;
  PortalLimits limits;
};

struct SessionCore;

// A bound session while its thread serves it.
class PortalSession {
 public:
  explicit PortalSession(std::shared_ptr<SessionCore> core);
  const std::string& handle() const;
  // Closes the portal session, ends its listener and closes its connection; `done` runs once
  // that is over (on the session's thread, or here when the thread had already ended).
  void close(std::function<void()> done);

 private:
  std::shared_ptr<SessionCore> core_;
};

// Starts a bind on a new thread; `bound` runs exactly once, with the session or the failure.
void bind_portal_shortcuts(BindRequest request, std::function<void(Result<std::shared_ptr<PortalSession>>)> bound);

}  // namespace quenzar::shortcuts
