#pragma once
// Test helper: programs started as children of the test with this process's environment plus
// chosen changes, their standard output and error in files, killed by pid (SIGKILL) and reaped
// when the object goes unless the test saw them end; bounded waits for a child's end, and a look
// at this process's children (where orphans land under PR_SET_CHILD_SUBREAPER).
// Errors: a failed start is a test failure; every wait has a bound. Threads: the test's own.
#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quenzar::test {

// The exit status of child `pid` (128 + the signal for one a signal ended), or nothing when it
// has not ended within `limit` or is not a child of ours.
inline std::optional<int> wait_pid(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 || std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// This process's children other than `known`: a process orphaned below us lands here.
inline std::vector<pid_t> other_children(const std::vector<pid_t>& known) {
  std::vector<pid_t> out;
  for (pid_t p : children_of(getpid()))
    if (std::find(known.begin(), known.end(), p) == known.end()) out.push_back(p);
  return out;
}

// How often `needle` stands in `text`, overlaps included.
inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// This process's environment as NAME=value entries, with `changes` applied: a value "<unset>"
// leaves the variable out.
inline std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    merged[s.substr(0, s.find('='))] = s.substr(s.find('=') + 1);
  }
  for (auto& [k, v] : changes) merged[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : merged)
    if (v != "<unset>") out.push_back(k + "=" + v);
  return out;
}

// Starts `argv` (argv[0] a path, not looked up) with the environment `env` and the file actions
// `fa`; -1 when it cannot start.
inline pid_t spawn_program(std::vector<std::string> argv, std::vector<std::string> env,
                           const posix_spawn_file_actions_t& fa) {
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) return -1;
  return pid;
}

class SpawnedProgram {
 public:
  // The output goes to <dir>/<name>-<n>.out and .err, n counting the programs this test started.
  SpawnedProgram(const std::filesystem::path& dir, const std::string& name, std::vector<std::string> argv,
                 const std::map<std::string, std::string>& env) {
    static int n = 0;
    ++n;
    out_ = dir / (name + "-" + std::to_string(n) + ".out");
    err_ = dir / (name + "-" + std::to_string(n) + ".err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_ = spawn_program(std::move(argv), environment_with(env), fa);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_GT(pid_, 0) << "cannot start the program";
  }
  ~SpawnedProgram() {
    if (!ended_ && pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_pid(pid_, std::chrono::seconds(10));
    }
  }
  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  // The first stdout line that starts with `prefix`, waiting for it up to the limit.
  std::string line(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      std::istringstream in(out());
      for (std::string l; std::getline(in, l);)
        if (l.rfind(prefix, 0) == 0) return l;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    ADD_FAILURE() << "no \"" << prefix << "\" line; stdout: " << out() << "\nstderr: " << err();
    return {};
  }
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto r = wait_pid(pid_, limit);
    ended_ = r.has_value();
    return r;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  std::filesystem::path out_, err_;
};

}  // namespace quenzar::test
