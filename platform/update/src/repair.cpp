// The installation repair through the updater, and the thread an update task runs on.
#include "platform/update/repair.hpp"

#include "platform/base/thread.hpp"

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
  // Nobody joins it: a download answers its caller through the task itself, bounded by the
  // transfer's own limits, and the program may end while one is still running.
  return base::start_outliving_thread({"quenzar-update"}, std::move(task)).ok();
}

}  // namespace quenzar::update
