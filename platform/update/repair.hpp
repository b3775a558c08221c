#pragma once
// The installation repair: a fresh copy of the offered release (the same version or a newer one)
// replaces the installation, and only then is the daemon's failed-start count cleared.
// Errors: answered as a kind and a text; the caller turns them into its command error.
// Threading: blocks for the whole download; run it on a thread of its own (run_update_task).
#include "platform/update/updater.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::update {

enum class RepairErrorKind { Ipc, Io };

struct RepairError {
  RepairErrorKind kind;
  std::string message;
};

inline constexpr std::string_view kNoRepairPackage = "No update package available to repair from.";

// `reset_failed_starts` stands for clearing the daemon's failed-start count; it runs only after
// the installation has been replaced. Logs nothing of its own.
std::optional<RepairError> repair_installation(const UpdaterModule& module, std::string_view current_version,
                                               const std::function<void()>& reset_failed_starts);

// Runs `task` on a new detached thread ("quenzar-update", 2 MiB stack), so a download never
// holds a worker of the asynchronous runtime. False when no thread could be started.
bool run_update_task(std::function<void()> task);

}  // namespace quenzar::update
