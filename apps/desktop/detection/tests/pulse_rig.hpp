#pragma once
// What the detection tests need of a PulseAudio server: pactl commands, a private server that a
// test starts and stops itself.
#include "apps/desktop/detection/tests/detection_rig.hpp"
#include "platform/process/child_env.hpp"
#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace quenzar::detection::testing {

// Runs a program to its end (at most 10 s); its standard output, or a test failure.
inline std::string run(const std::string& program, std::vector<std::string> args) {
  auto c = process::plain_child(program);
  c.args = std::move(args);
  auto r = process::run_child_output(std::move(c), std::chrono::milliseconds(10000));
  EXPECT_TRUE(r.ok() && r->exit.success()) << program << " " << (r.ok() ? r->err : r.error().full());
  return r.ok() ? r->out : std::string();
}

inline std::string pactl(std::vector<std::string> args) { return run("pactl", std::move(args)); }

// A source named `name` whose description is `description` (empty allowed), fed by `master`.
inline void add_source(const std::string& name, const std::string& description,
                       const std::string& master = "micfeed.monitor") {
  pactl({"load-module", "module-remap-source", "master=" + master, "source_name=" + name,
         "source_properties=\"device.description='" + description + "'\""});
}

// A PulseAudio server of the test's own, listening at `socket`; stopped with the object.
struct PrivateServer {
  pid_t pid = -1;
  PrivateServer(const std::filesystem::path& home, const std::filesystem::path& socket) {
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    auto c = process::plain_child("pulseaudio");
    c.args = {"--daemonize=no",
              "--exit-idle-time=-1",
              "-n",
              "--use-pid-file=no",
              "--disallow-exit",
              "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(),
              "--load=module-null-sink sink_name=spk",
              "--log-target=file:" + (home / "pulse.log").string()};
    std::erase_if(c.env, [](const auto& e) { return e.first == "HOME" || e.first == "XDG_RUNTIME_DIR"; });
    c.env.emplace_back("HOME", home.string());
    c.env.emplace_back("XDG_RUNTIME_DIR", (home / "run").string());
    c.out = c.err = process::Stdio::Null;
    auto started = process::spawn_child(c);
    EXPECT_TRUE(started.ok()) << started.error().full();
    if (started) pid = started->pid;
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(socket); }));
  }
  ~PrivateServer() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!process::wait_child(pid, std::chrono::milliseconds(3000))) {
      kill(pid, SIGKILL);
      process::wait_child(pid);
    }
  }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;
};

}  // namespace quenzar::detection::testing
