/*
 * Creates throwaway certificates with openssl and runs a node script as a child process that plays
 * the remote side, so that the client under test talks to real sockets on the loopback. Service
 * mode takes certificate and key paths, so TestCerts has to be built before it. The constructor of
 * FakeService returns once the child has printed its port, and from then on dsn() and url() give
 * usable addresses. What the child received comes back through a records file in a directory of
 * its own, which wait_records polls. The destructor stops the child and waits for its end.
 */
#pragma once
// Test rig: a test certificate authority, and the loopback fake report
// service (node) in its three modes: HTTPS service, silent listener, CONNECT proxy.
#include "tests/rigs/test_support.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so the child gets the
// test's environment, PATH included.
extern char** environ;

namespace quenzar::reports::testing {

namespace fs = std::filesystem;

using test::read_file;
using test::TempDir;

// A test CA, a server certificate it signed for localhost and 127.0.0.1, and a self-signed
// certificate for the same names that nobody trusts.
struct TestCerts {
  fs::path ca, cert, key, self_cert, self_key;
  explicit TestCerts(const fs::path& dir) {
    ca = dir / "ca.pem";
    cert = dir / "server.pem";
    key = dir / "server.key";
    self_cert = dir / "self.pem";
    self_key = dir / "self.key";
    const std::string cmd =
        "cd '" + dir.string() + "' && " +
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.cnf && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quenzar-test-ca -keyout ca.key -out ca.pem && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.cnf "
        "-out server.pem && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext "
        "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout self.key -out self.pem";
    // The steps are joined by &&, so the first one that fails gives a nonzero status for the whole
    // chain. All output is discarded, which is why the exception can't say which step it was.
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed");
  }
};

class FakeService {
 public:
  enum class Mode { Service, Hang, Proxy };

  // `port` 0: a free one; a fixed port only in a network namespace of the test's own.
  FakeService(Mode mode, const fs::path& dir, const fs::path& cert = {}, const fs::path& key = {}, int port = 0)
      : out_(dir / ("service-" + std::to_string(counter()++))) {
    fs::create_directories(out_);
    int in_pipe[2], out_pipe[2];
    // Close-on-exec keeps these ends out of other children. The copies made by adddup2 for
    // descriptors 0 and 1 lose the flag, so this child still gets its two ends. Without it, a
    // service started later would hold the first one's stdin open.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    std::string node = "node", script = QUENZAR_FAKE_REPORT_SERVICE_JS, out = out_.string();
    std::string m = mode == Mode::Service ? "service" : mode == Mode::Hang ? "hang" : "proxy";
    std::string c = cert.string(), k = key.string();
    // argv points into the local strings, so they must neither change nor go out of scope before
    // posix_spawnp. That is also why port_arg is declared outside the condition that uses it.
    std::vector<char*> argv{node.data(), script.data(), m.data(), out.data()};
    if (mode == Mode::Service) {
      argv.push_back(c.data());
      argv.push_back(k.data());
    }
    std::string port_arg = "--port=" + std::to_string(port);
    if (port) argv.push_back(port_arg.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in_pipe[0]);
    // The parent's copy of the write end has to go, or the read below would not see end of file
    // when the child exits before printing its port.
    close(out_pipe[1]);
    stdin_ = in_pipe[1];
    if (rc != 0) throw std::runtime_error("cannot start node");
    std::string line;
    // Reads the first line byte by byte, waiting up to 15 s for each byte. "PORT 41234" gives port
    // 41234; a timeout, an early exit or other text ends in the exception below, which quotes what
    // was read.
    pollfd p{out_pipe[0], POLLIN, 0};
    char ch;
    while (poll(&p, 1, 15000) == 1 && read(out_pipe[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    close(out_pipe[0]);
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("fake report service did not start: " + line);
    port_ = std::stoi(line.substr(5));
  }
  ~FakeService() {
    // Closing stdin and sending SIGTERM both precede the wait, and waitpid collects the child so
    // that no zombie is left behind.
    close(stdin_);
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
  // The object owns a process and a descriptor; a copy would close and kill them a second time.
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string dsn(const std::string& host = "localhost") const {
    return "https://0123456789abcdef0123456789abcdef@" + host + ":" + std::to_string(port_) + "/42";
  }

  // Reads the file anew on each call, with one JSON object to a line.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> all;
    std::istringstream in(read_file(out_ / "records.jsonl"));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) all.push_back(nlohmann::json::parse(line));
    return all;
  }
  // Waits until at least `n` records are in (or the limit passes) and returns them all.
  std::vector<nlohmann::json> wait_records(std::size_t n,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    // Polls every 20 ms on the steady clock, which changes to the system time don't affect. When
    // the limit passes it returns what is there, so callers have to check the size before they
    // index.
    auto end = std::chrono::steady_clock::now() + limit;
    auto all = records();
    while (all.size() < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      all = records();
    }
    return all;
  }

 private:
  // Numbers the services within the process, so several in one directory get service-0, service-1
  // and so on and don't mix their records.
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path out_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace quenzar::reports::testing
