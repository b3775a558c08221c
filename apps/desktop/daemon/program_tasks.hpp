#pragma once
// The daemon's tasks in the program: a launch (start or reuse the daemon, then watch it) and each
// restart the watch asks for, their blocking calls on the runtime's blocking pool. What they share
// is held by every task that uses it and goes with the last of them.
// Errors: none; outcomes are log lines and the repair event. Threading: coroutines on the runtime.
#include "apps/desktop/daemon/launch.hpp"
#include "apps/desktop/daemon/supervision.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace quenzar::daemon {

struct ProgramDaemon {
  LaunchContext launch;
  std::filesystem::path health_path;                        // the health record
  boost::asio::any_io_executor blocking;                    // the runtime's blocking pool
  std::function<void(boost::asio::awaitable<void>)> spawn;  // starts a task on the runtime
  std::function<void(std::uint32_t)> repair_needed;         // "daemon-repair-needed"
};

// The watch's hooks; its restart spawns another launch_task with the same hooks.
std::shared_ptr<const Supervision> program_supervision(std::shared_ptr<const ProgramDaemon> p);

// Starts (or reuses) the daemon, then runs the watch the outcome asks for.
boost::asio::awaitable<void> launch_task(std::shared_ptr<const ProgramDaemon> p, std::shared_ptr<const Supervision> s);

}  // namespace quenzar::daemon
