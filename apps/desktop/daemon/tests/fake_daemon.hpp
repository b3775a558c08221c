#pragma once
// The loopback fake daemon (fixtures/fake_daemon.js) as a test fixture: started with node (as
// another user on demand), killed by pid when the fixture goes; what it observed is read back
// from its record file.
#include "tests/rigs/node_child.hpp"
#include "tests/rigs/test_support.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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
  FakeDaemon(const std::filesystem::path& dir, std::string mode, int port)
      : FakeDaemon(dir, with(std::move(mode), port)) {}
  FakeDaemon(const std::filesystem::path& dir, FakeDaemonOptions o)
      : record_(dir / ("daemon-" + std::to_string(counter()++) + ".jsonl")),
        node_(arguments(record_, o), QUENZAR_NODE_MODULES, SIGKILL) {
    const std::string& line = node_.first_line();
    if (line.rfind("PORTS ", 0) != 0) throw std::runtime_error("fake daemon did not start: " + line);
    std::istringstream in(line.substr(6));
    for (int p; in >> p;) ports_.push_back(p);
  }

  const std::vector<int>& ports() const { return ports_; }
  // Observations of one type ("upgrade", "text", "close"), in order.
  std::vector<nlohmann::json> records(const std::string& type) const {
    auto all = test::read_json_lines(record_);
    std::erase_if(all, [&](const nlohmann::json& r) { return r["type"] != type; });
    return all;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  static std::vector<std::string> arguments(const std::filesystem::path& record, const FakeDaemonOptions& o) {
    std::vector<std::string> args;
    if (o.as_other_user) args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    args.insert(args.end(), {"node", QUENZAR_FAKE_DAEMON_JS, "--record", record.string(), "--mode", o.mode, "--version",
                             o.version, "--stdin-lifeline"});
    for (int p : o.ports) args.insert(args.end(), {"--port", std::to_string(p)});
    if (o.token) args.insert(args.end(), {"--token", *o.token});
    if (o.ignore_term) args.push_back("--ignore-term");
    return args;
  }
  std::filesystem::path record_;
  test::NodeChild node_;
  std::vector<int> ports_;
};

}  // namespace quenzar::daemon::testing
