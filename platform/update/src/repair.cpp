#include "platform/update/repair.hpp"

#include <memory>

#include <pthread.h>

namespace quenzar::update {

std::optional<RepairError> repair_installation(const UpdaterModule& module, std::string_view current_version,
                                               const std::function<void()>& reset_failed_starts) {
  auto updater = module.make_updater(current_version, accept_same_or_newer);
  if (!updater.ok()) return RepairError{RepairErrorKind::Ipc, updater.error().message()};
  auto release = updater.value().check();
  if (!release.ok()) return RepairError{RepairErrorKind::Ipc, release.error().message()};
  if (!release.value()) return RepairError{RepairErrorKind::Ipc, std::string(kNoRepairPackage)};
  auto installed = updater.value().download_and_install(*release.value());
  if (!installed.ok()) return RepairError{RepairErrorKind::Io, installed.error().message()};
  reset_failed_starts();
  return std::nullopt;
}

bool run_update_task(std::function<void()> task) {
  auto owned = std::make_unique<std::function<void()>>(std::move(task));
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 2u << 20);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        pthread_setname_np(pthread_self(), "quenzar-update");
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
        (*f)();
        return nullptr;
      },
      owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  owned.release();
  return true;
}

}  // namespace quenzar::update
