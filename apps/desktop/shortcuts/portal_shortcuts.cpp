#include "apps/desktop/shortcuts/portal_shortcuts.hpp"

namespace quenzar::shortcuts {

void PortalShortcuts::bind(BindRequest request, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (busy_) {
      waiting_.emplace_back(std::move(request), std::move(done));
      return;
    }
    busy_ = true;
  }
  start(std::move(request), std::move(done));
}

std::optional<std::string> PortalShortcuts::current_handle() const {
  std::lock_guard lock(mutex_);
  if (!current_) return std::nullopt;
  return current_->handle();
}

void PortalShortcuts::start(BindRequest request, Done done) {
  bind_portal_shortcuts(std::move(request),
                        [self = shared_from_this(), done](Result<std::shared_ptr<PortalSession>> r) {
                          if (!r) return self->finish(done, r.error());
                          std::shared_ptr<PortalSession> replaced;
                          {
                            std::lock_guard lock(self->mutex_);
                            replaced = std::exchange(self->current_, std::move(r).value());
                          }
                          if (!replaced) return self->finish(done, Ok{});
                          replaced->close([self, done] { self->finish(done, Ok{}); });
                        });
}

void PortalShortcuts::finish(const Done& done, Status outcome) {
  done(std::move(outcome));
  std::optional<std::pair<BindRequest, Done>> next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      busy_ = false;
      return;
    }
    next.emplace(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  start(std::move(next->first), std::move(next->second));
}

}  // namespace quenzar::shortcuts
