#pragma once
// Connecting the program to its daemon: reuse a compatible daemon that already answers, or find
// the daemon's executable and start it as our child with its environment and its log file.
// Errors: none reach the caller; every outcome is one log line ("daemon_spawner: ...").
// Threading: a blocking call (health check, disk, spawn); the program runs it on its runtime's
// blocking pool, never on the main thread.
#include "apps/desktop/daemon/daemon_search.hpp"
#include "apps/desktop/daemon/daemon_state.hpp"
#include "apps/desktop/daemon/health_check.hpp"
#include "apps/desktop/daemon/runtime_env.hpp"
#include "platform/process/child_env.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenzar::daemon {

struct LaunchContext {
  DaemonState* state = nullptr;
  std::string version;  // the program's, "major.minor.patch"
  HealthCheckSettings health;
  SearchPlaces places;
  std::filesystem::path data_dir;
  bool verbose = false;
  bool external = false;  // QUENZAR_DAEMON_EXTERNAL is present
  std::vector<process::EnvEntry> program_env;
};

// What follows the launch: nothing, watching a reused daemon, or the start-up watch of a child.
enum class LaunchNext { Nothing, Monitor, WaitForStart };

LaunchNext start_daemon(const LaunchContext& context);

// The health check; a Healthy port becomes the port messages go to.
DaemonHealthResult check_and_remember(DaemonState& state, std::string_view version, const HealthCheckSettings& health);

// The program's environment with, in this order, LOG_LEVEL ("info", "debug" when verbose), the
// runtime pairs, QUENZAR_NATIVE_DIR and QUENZAR_SQLCIPHER_DYLIB (each when found); a later entry
// replaces an earlier one of the same name in place.
std::vector<process::EnvEntry> daemon_environment(std::vector<process::EnvEntry> program_env, bool verbose,
                                                  const RuntimeEnv& pairs,
                                                  const std::optional<std::filesystem::path>& native_dir,
                                                  const std::optional<std::filesystem::path>& sqlcipher);

// Opens data_dir/"daemon.log" for the child's output: truncated, private (0600), the directory
// created 0700 when missing. -1 when it cannot be opened.
int open_daemon_log(const std::filesystem::path& data_dir);

}  // namespace quenzar::daemon
