// One launch: reuse a daemon that answers the health check (in external-daemon mode, only that), or
// find the executable and spawn it with its environment and its log file in private directories.
#include "apps/desktop/daemon/launch.hpp"

#include "platform/log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenzar::daemon {

namespace fs = std::filesystem;

namespace {

using Kind = DaemonHealthResult::Kind;

// Replaces the value of the first entry with this name, or appends a new entry. Replacing in place
// keeps the order of the list and avoids adding a second entry for the same name.
void set_entry(std::vector<process::EnvEntry>& env, const std::string& name, std::string value) {
  for (auto& [k, v] : env) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  env.emplace_back(name, std::move(value));
}

void log_refusals(const SearchResult& r) {
  for (const auto& why : r.refused) log::warn(kDaemonLogTarget, "daemon_spawner: refusing {}", why);
}

// Creates the missing folders of `dir` as private ones; existing ones are left as they are.
void make_private_dirs(const fs::path& dir) {
  // The path grows part by part: for /a/b the calls are for "/", "/a" and "/a/b". mkdir creates
  // only one level, so the parents have to come first.
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    // A folder that exists is no obstacle. Any other error ends the walk without a report; if the
    // directory is then missing, opening the log in it fails and open_daemon_log returns -1.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

// The result is Nothing in every case, even Healthy: an external daemon is neither spawned nor
// watched. The check has still stored a healthy port, so messages can reach it.
LaunchNext external_mode(const DaemonHealthResult& health) {
  switch (health.kind) {
    case Kind::Healthy:
      log::info(kDaemonLogTarget, "daemon_spawner: external daemon healthy on port {}, skipping spawn", health.port);
      break;
    case Kind::Occupied:
      log::warn(kDaemonLogTarget, "daemon_spawner: external daemon mode set, but port {} is not compatible",
                health.port);
      break;
    case Kind::Unreachable:
      log::warn(kDaemonLogTarget, "daemon_spawner: external daemon mode set, but no daemon is reachable");
      break;
  }
  return LaunchNext::Nothing;
}

}  // namespace

DaemonHealthResult check_and_remember(DaemonState& state, std::string_view version, const HealthCheckSettings& health) {
  auto r = check_daemon_health(version, health);
  // program_sender_settings reads this port for each message. The other outcomes leave the last
  // proven port as it was.
  if (r.kind == Kind::Healthy) state.proven_port.store(r.port);
  return r;
}

std::vector<process::EnvEntry> daemon_environment(std::vector<process::EnvEntry> env, bool verbose,
                                                  const RuntimeEnv& pairs, const std::optional<fs::path>& native_dir,
                                                  const std::optional<fs::path>& sqlcipher) {
  // Set first so that the later steps can override it: a LOG_LEVEL among the runtime pairs
  // replaces this value. The two paths below come last and in turn win over the pairs.
  set_entry(env, "LOG_LEVEL", verbose ? "debug" : "info");
  for (const auto& [k, v] : pairs) set_entry(env, k, v);
  if (native_dir) set_entry(env, "QUENZAR_NATIVE_DIR", native_dir->string());
  if (sqlcipher) set_entry(env, "QUENZAR_SQLCIPHER_DYLIB", sqlcipher->string());
  return env;
}

int open_daemon_log(const fs::path& data_dir) {
  make_private_dirs(data_dir);
  const fs::path path = data_dir / "daemon.log";
  // O_NOFOLLOW makes the open fail when daemon.log is a symbolic link, so O_TRUNC cannot empty the
  // file it points to. The mode given here counts only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  // A log left by an older run may be readable by others; it sits beside the daemon's token.
  ::fchmod(fd, 0600);
  return fd;
}

LaunchNext start_daemon(const LaunchContext& c) {
  DaemonState& state = *c.state;
  // Comes before the external test because both modes need the outcome and the remembered port.
  const auto health = check_and_remember(state, c.version, c.health);
  if (c.external) return external_mode(health);
  switch (health.kind) {
    case Kind::Healthy:
      log::info(kDaemonLogTarget, "daemon_spawner: compatible daemon already running on port {}", health.port);
      // Nothing is spawned, so there is no start to wait for; the caller only has to watch the
      // reused daemon.
      return LaunchNext::Monitor;
    // Not the end of the launch: an occupied port is logged and the search for an executable goes
    // on, as it does when nothing answers.
    case Kind::Occupied:
      log::warn(kDaemonLogTarget, "daemon_spawner: port {} is occupied but did not pass health check", health.port);
      break;
    case Kind::Unreachable:
      break;
  }

  auto exe = find_daemon_executable(c.places);
  log_refusals(exe);
  // The executable is the one thing the launch cannot do without. A missing env file, addon
  // directory or library below only gives a warning.
  if (!exe.found) {
    log::warn(kDaemonLogTarget, "daemon_spawner: quenzar-daemon binary not found \u2014 triple: {}", kTargetTriple);
    return LaunchNext::Nothing;
  }
  log::info(kDaemonLogTarget, "daemon_spawner: starting daemon from {}", exe.found->string());

  // The executable's own folder is passed along as well, so this search has to follow the one
  // above.
  auto env_file = find_runtime_env_file(c.places, exe.found->parent_path());
  log_refusals(env_file);
  // Stays empty when no file is found; daemon_environment then adds nothing for it.
  RuntimeEnv pairs;
  if (env_file.found) {
    log::info(kDaemonLogTarget, "daemon_spawner: loading runtime env from {}", env_file.found->string());
    pairs = load_runtime_env(*env_file.found);
  } else {
    log::warn(kDaemonLogTarget, "daemon_spawner: daemon-runtime.env not found");
  }
  auto native = find_native_dir(c.places);
  log_refusals(native);
  if (native.found)
    log::info(kDaemonLogTarget, "daemon_spawner: using native addons from {}", native.found->string());
  else
    log::warn(kDaemonLogTarget, "daemon_spawner: native addon directory not found");
  auto sqlcipher = find_sqlcipher_library(c.places);
  log_refusals(sqlcipher);
  if (sqlcipher.found) {
    log::info(kDaemonLogTarget, "daemon_spawner: using sqlcipher dylib at {}", sqlcipher.found->string());
  } else {
    log::warn(kDaemonLogTarget,
              "daemon_spawner: sqlcipher dylib not found \u2014 daemon will refuse to start rather than open an "
              "unencrypted PII store");
  }

  // Has to come before open_daemon_log, which truncates the file. A stop that begins after this
  // test can still be reported by spawn_into_slot as Stopping.
  if (state.stopping.load()) return LaunchNext::Nothing;  // keep the last daemon.log as it is
  process::OwnedSpawn plan;
  plan.path = exe.found->string();
  plan.env = daemon_environment(c.program_env, c.verbose, pairs, native.found, sqlcipher.found);
  // A log that cannot be opened leaves -1 here and does not stop the launch.
  plan.output_fd = open_daemon_log(c.data_dir);
  auto spawned = spawn_into_slot(state, plan);
  // Closes our own descriptor after the spawn, whatever its outcome; without this each launch
  // would leak one.
  if (plan.output_fd >= 0) ::close(plan.output_fd);
  switch (spawned.outcome) {
    case SlotSpawn::Outcome::Failed:
      log::error(kDaemonLogTarget, "daemon_spawner: failed to spawn daemon: {}", spawned.error);
      return LaunchNext::Nothing;
    case SlotSpawn::Outcome::Stopping:
      log::info(kDaemonLogTarget, "daemon_spawner: not starting the daemon: the program is exiting");
      return LaunchNext::Nothing;
    case SlotSpawn::Outcome::Started:
      break;
  }
  log::info(kDaemonLogTarget, "daemon_spawner: daemon started (pid {})", spawned.pid);
  // Started means that the process exists, not that it answers yet, hence the start-up watch.
  return LaunchNext::WaitForStart;
}

}  // namespace quenzar::daemon
