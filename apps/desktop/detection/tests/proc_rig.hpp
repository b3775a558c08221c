#pragma once
// Processes with chosen names for the scan's tests: any program started under any argv[0], killed
// and reaped with the object. Meant for a private PID namespace, where these are all there is.
#include "apps/desktop/detection/tests/pulse_rig.hpp"
#include "platform/process/child_env.hpp"

#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quenzar::detection::testing {

inline std::string first_argument(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.substr(0, all.find('\0'));
}

class Procs {
 public:
  Procs() = default;
  Procs(const Procs&) = delete;
  Procs& operator=(const Procs&) = delete;
  ~Procs() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) process::wait_child(p);
  }

  // Starts `program` with argv[0] set to `name`; returns once the program runs under that name.
  pid_t start(const std::string& name, const std::string& program, std::vector<std::string> args = {},
              std::vector<process::EnvEntry> env = {}) {
    auto c = process::plain_child("bash");
    c.args = {"-c", "exec -a \"$0\" \"$@\"", name, program};
    c.args.insert(c.args.end(), args.begin(), args.end());
    for (auto& e : env) c.env.push_back(std::move(e));
    c.out = c.err = process::Stdio::Null;
    auto started = process::spawn_child(c);
    EXPECT_TRUE(started.ok()) << started.error().full();
    if (!started) return -1;
    pids_.push_back(started->pid);
    EXPECT_TRUE(eventually([&] { return first_argument(started->pid) == name; })) << name;
    return started->pid;
  }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace quenzar::detection::testing
