#pragma once
// Test helper: a loopback fake written for Node.js, started with the repository's pinned modules
// on NODE_PATH and its standard input on a pipe (closing it is the fake's cue to end). The first
// line it prints (its port, say) is read back within a bound. When the object goes, the pipe is
// closed and the process is signalled by pid and reaped. What such a fake observed is usually a
// file of JSON lines: read_json_lines.
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quenzar::test {

class NodeChild {
 public:
  // `argv[0]` is looked up on PATH ("node", or a wrapper such as "setpriv" that runs node).
  NodeChild(std::vector<std::string> argv, const std::string& node_modules, int end_signal = SIGTERM,
            std::chrono::milliseconds limit = std::chrono::seconds(20))
      : end_signal_(end_signal) {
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
      if (!std::string_view(*e).starts_with("NODE_PATH=")) env_s.emplace_back(*e);
    env_s.push_back("NODE_PATH=" + node_modules);
    std::vector<char*> envp, args;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (rc != 0) {
      close(in_pipe[1]);
      close(out_pipe[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    stdin_ = in_pipe[1];
    first_line_ = read_line(out_pipe[0], limit);
    close(out_pipe[0]);
  }
  ~NodeChild() {
    close(stdin_);
    kill(pid_, end_signal_);
    int st;
    waitpid(pid_, &st, 0);
  }
  NodeChild(const NodeChild&) = delete;
  NodeChild& operator=(const NodeChild&) = delete;

  const std::string& first_line() const { return first_line_; }

 private:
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
  int end_signal_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string first_line_;
};

// Every non-empty line of the file, parsed; nothing when the file does not exist yet. A fake may
// be writing while this reads: a last line without its line break is not whole yet and is left
// for a later read.
inline std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    if (end > start) out.push_back(nlohmann::json::parse(text.begin() + start, text.begin() + end));
  return out;
}

}  // namespace quenzar::test
