// The child runner: an environment without the AppImage's directories, the program found on the
// child's PATH, posix_spawn, waits with or without a limit, output read with poll until the limit
// (the child killed past it), and a thread that reaps a child nobody waits for.
#include "platform/process/child_env.hpp"

#include "platform/base/text.hpp"
#include "platform/base/thread.hpp"
#include "platform/process/spawn_parts.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Prepares a child's environment, starts the child, and collects its output and the way it ended.
// The environment is copied from environ, optionally filtered, and then serves both the program
// lookup and the child itself. run_child_output ties the steps together: spawn_child, a poll loop
// over both pipes, then wait_child. Nothing is remembered between calls, so whoever receives a
// Child owns its descriptors and has to see that its pid is reaped, through wait_child or
// reap_child_detached.
extern char** environ;

namespace quenzar::process {

namespace {

constexpr std::array<std::string_view, 9> kPathLike = {
    "PATH",    "LD_LIBRARY_PATH", "XDG_DATA_DIRS",          "GSETTINGS_SCHEMA_DIR",       "PYTHONPATH",
    "PERLLIB", "QT_PLUGIN_PATH",  "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SYSTEM_PATH_1_0",
};

// Used when the child's environment has no PATH at all, as the C library does.
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

bool is_path_like(std::string_view name) {
  for (auto p : kPathLike)
    if (p == name) return true;
  return false;
}

// Kept entries joined again, or nothing when the variable is to be removed; `changed` tells
// whether anything was dropped at all.
std::optional<std::string> filter_entries(std::string_view value, std::string_view appdir, bool& changed) {
  std::string kept;
  bool any_kept = false;
  changed = false;
  std::size_t start = 0;
  // The end test comes after the entry is handled, so the last entry needs no colon and an empty
  // value counts as one empty entry. With appdir "/tmp/m", the value "/tmp/m/bin::/usr/bin" loses
  // its first two entries and becomes "/usr/bin".
  while (true) {
    std::size_t end = value.find(':', start);
    std::string_view entry = value.substr(start, end == std::string_view::npos ? value.npos : end - start);
    if (entry.empty() || entry.starts_with(appdir)) {
      changed = true;
    } else {
      if (any_kept) kept += ':';
      kept += entry;
      any_kept = true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!any_kept) return std::nullopt;
  return kept;
}

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

std::vector<EnvEntry> current_env() {
  std::vector<EnvEntry> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // Only the first "=" separates, so a value may contain more of them; an entry without one is
    // skipped.
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

ChildCommand plain_child(std::string program) {
  ChildCommand c;
  c.program = std::move(program);
  c.env = current_env();
  return c;
}

ChildCommand clean_child_env(std::string program) {
  ChildCommand c = plain_child(std::move(program));
  c.env = env_without_appdir(std::move(c.env));
  return c;
}

std::vector<EnvEntry> env_without_appdir(std::vector<EnvEntry> env) {
  std::string appdir;
  // Should the name occur twice, the last value counts.
  for (const auto& [k, v] : env)
    if (k == "APPDIR") appdir = v;
  // The cleaning works on text: an APPDIR that is not text leaves the environment alone.
  if (appdir.empty() || !base::is_valid_utf8(appdir)) return env;

  std::vector<EnvEntry> out;
  out.reserve(env.size());
  for (auto& [name, value] : env) {
    if (name == "PYTHONDONTWRITEBYTECODE") continue;
    if (name == "PYTHONHOME" && std::string_view(value).starts_with(appdir)) continue;
    if (is_path_like(name)) {
      bool changed = false;
      auto kept = filter_entries(value, appdir, changed);
      // An untouched value is passed on byte for byte. When no entry is kept, neither branch runs
      // and the variable is left out instead of being set to empty, because an empty entry in PATH
      // or LD_LIBRARY_PATH means the current directory.
      if (!changed) {
        out.emplace_back(std::move(name), std::move(value));
      } else if (kept) {
        out.emplace_back(std::move(name), std::move(*kept));
      }
      continue;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

Result<std::string> resolve_program(const std::string& program, const std::vector<EnvEntry>& env) {
  if (program.empty()) return Error(os_error(ENOENT));
  // No check is made here; a wrong path shows up as the error of posix_spawn.
  if (program.find('/') != std::string::npos) return program;
  std::string path = kDefaultPath;
  for (const auto& [k, v] : env)
    if (k == "PATH") path = v;
  // A regular file that may not be executed changes the final error to EACCES, but the search goes
  // on, since a later directory may hold a usable one.
  int last_error = ENOENT;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH entry stands for the current directory: "/usr/bin:" ends by trying "./" plus
    // the name.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      last_error = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Error(os_error(last_error));
}

Result<Child> spawn_child(const ChildCommand& command) {
  auto resolved = resolve_program(command.program, command.env);
  if (!resolved) return resolved.error();
  const std::string& path = resolved.value();

  SpawnVectors vectors = spawn_vectors(command.program, command.args, command.env);

  // -1 marks an end that is not open, which close_all skips.
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
  };
  if (command.out == Stdio::Capture && ::pipe2(out_pipe, O_CLOEXEC) != 0) return Error(os_error(errno));
  if (command.err == Stdio::Capture && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, because the close calls may overwrite errno.
    int err = errno;
    close_all();
    return Error(os_error(err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes are close-on-exec, so the child keeps only the copy that dup2 makes on its standard
  // descriptor.
  auto route = [&](Stdio how, int target, int pipe_write) {
    if (how == Stdio::Null) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    if (how == Stdio::Capture) posix_spawn_file_actions_adddup2(&actions, pipe_write, target);
  };
  if (command.in == Stdio::Null) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  route(command.out, STDOUT_FILENO, out_pipe[1]);
  route(command.err, STDERR_FILENO, err_pipe[1]);

  DefaultSignals attr;
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, attr.get(), vectors.argv.data(), vectors.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends: while one stays open, a reader never sees end of file
  // and run_child_output would not finish. Setting them to -1 keeps close_all from closing them
  // twice.
  if (out_pipe[1] >= 0) ::close(out_pipe[1]), out_pipe[1] = -1;
  if (err_pipe[1] >= 0) ::close(err_pipe[1]), err_pipe[1] = -1;
  // posix_spawn returns the error number itself; errno is not used.
  if (rc != 0) {
    close_all();
    return Error(os_error(rc));
  }
  return Child{pid, out_pipe[0], err_pipe[0]};
}

std::optional<ChildExit> wait_child(pid_t pid, std::optional<std::chrono::milliseconds> limit) {
  auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    int status = 0;
    // Without a limit this blocks until the child ends. With one, WNOHANG returns 0 while the
    // child is running, and the loop polls.
    pid_t r = ::waitpid(pid, &status, limit ? WNOHANG : 0);
    if (r == pid) {
      ChildExit exit;
      if (WIFEXITED(status)) exit.status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
      return exit;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ChildExit{};  // not our child (already reaped): neither status nor signal
    // Tested after waitpid, so even a limit of zero still collects a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8, 16 and then 20 ms: a quick child is noticed soon, a slow one
    // costs few wake-ups.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Result<ChildOutput> run_child_output(ChildCommand command, std::optional<std::chrono::milliseconds> limit) {
  command.out = Stdio::Capture;
  command.err = Stdio::Capture;
  auto started = spawn_child(command);
  if (!started) return started.error();
  Child child = started.value();
  ChildOutput result;
  // Both pipes are watched together, because a child blocked on one full pipe would never close
  // the other.
  pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[8192];
  const auto deadline =
      limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  bool timed_out = false;
  while (open_count > 0) {
    int wait_ms = -1;
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      // The cast cut off a fraction of a millisecond, so one is added to avoid waking just before
      // the deadline. The cap keeps the value within int: 250 ms left waits 251, a minute left
      // waits 1000 and loops.
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1000));
    }
    if (::poll(fds, 2, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, hang-up included, so remaining bytes are drained before read
      // returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // After a timeout or a failed poll, pipes may still be open here.
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  if (!timed_out && limit) {
    // Output closed; the child may still be ending (or may have passed its output on).
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Time already used up becomes zero, which still gives the child one look.
    if (auto exit = wait_child(child.pid, std::max(left, std::chrono::milliseconds(0)))) {
      result.exit = *exit;
      return result;
    }
    timed_out = true;
  }
  if (timed_out) {
    ::kill(child.pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait needs no limit; it removes the zombie.
    wait_child(child.pid);
    return Error("no result within " + std::to_string(limit->count()) + " ms");
  }
  // Without a limit wait_child returns only with a value, so the dereference holds.
  result.exit = *wait_child(child.pid);
  return result;
}

// The caller must not wait for the same pid afterwards: a child's status can be collected only
// once.
bool reap_child_detached(pid_t pid) {
  // Nobody joins it: the child may run for as long as the user keeps it open, and the thread ends
  // when it does.
  return base::start_outliving_thread({"child-reaper"}, [pid] { wait_child(pid); }).ok();
}

}  // namespace quenzar::process
