#pragma once
// The loopback fake daemon (fixtures/fake_daemon.js) as a test fixture: started with node, ended
// by pid when the fixture goes; what it observed is read back from its record file.
#include "tests/rigs/test_support.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quenzar::daemon::testing {

struct FakeDaemonOptions {
  std::string mode = "healthy";
  std::vector<int> ports{0};
  std::string version = "1.2.0";
  std::optional<std::string> token;
  bool ignore_term = false;
  bool as_other_user = false;  // run as uid/gid 65534
};

inline FakeDaemonOptions with(std::string mode, int port) {
  FakeDaemonOptions o;
  o.mode = std::move(mode);
  o.ports = {port};
  return o;
}

// Asserts that the test runs inside fixtures/isolated.sh before it binds the daemon's ports.
inline bool isolated() { return std::getenv("QUENZAR_TEST_ISOLATED") != nullptr; }

class FakeDaemon {
 public:
  FakeDaemon(const std::filesystem::path& dir, std::string mode, int port) : FakeDaemon(dir, with(std::move(mode), port)) {}
  FakeDaemon(const std::filesystem::path& dir, FakeDaemonOptions o) : record_(dir / ("daemon-" + std::to_string(counter()++) + ".jsonl")) {
    std::vector<std::string> args;
    if (o.as_other_user) args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    args.insert(args.end(), {"node", QUENZAR_FAKE_DAEMON_JS, "--record", record_.string(), "--mode", o.mode, "--version",
                             o.version, "--stdin-lifeline"});
    for (int p : o.ports) args.insert(args.end(), {"--port", std::to_string(p)});
    if (o.token) args.insert(args.end(), {"--token", *o.token});
    if (o.ignore_term) args.push_back("--ignore-term");
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
    posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 10) != "NODE_PATH=") env_s.emplace_back(*e);
    env_s.push_back(std::string("NODE_PATH=") + QUENZAR_NODE_MODULES);
    std::vector<char*> envp, argv;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(in_pipe[0]);
    close(out_pipe[1]);
    stdin_ = in_pipe[1];
    std::string line = read_line(out_pipe[0], std::chrono::seconds(20));
    close(out_pipe[0]);
    if (line.rfind("PORTS ", 0) != 0) throw std::runtime_error("fake daemon did not start: " + line);
    std::istringstream in(line.substr(6));
    for (int p; in >> p;) ports_.push_back(p);
  }
  ~FakeDaemon() {
    close(stdin_);
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  const std::vector<int>& ports() const { return ports_; }
  // Observations of one type ("upgrade", "text", "close"), in order.
  std::vector<nlohmann::json> records(const std::string& type) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(test::read_file(record_));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) {
        auto j = nlohmann::json::parse(line);
        if (j["type"] == type) out.push_back(j);
      }
    return out;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  static std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return line;
      char c;
      if (read(fd, &c, 1) != 1 || c == '\n') return line;
      line.push_back(c);
    }
  }
  std::filesystem::path record_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::vector<int> ports_;
};

}  // namespace quenzar::daemon::testing
