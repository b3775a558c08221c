// The shipped program with a report address: its test build (the program's own main with the
// address of a loopback fake service, loopback_report_dsn.cpp) crashed and stopped for real. A
// crash arrives at the fake as a minidump envelope, a second launch starts no reporter of its own,
// and the exit marks the run clean before it stops the daemon. Runs under the daemon tests'
// isolated.sh (a network namespace of its own: the address's port is fixed) and xvfb-session;
// becomes the subreaper of what it starts, so that orphans are seen and reaped here.
#include "platform/crash/tests/mdmp_reader.hpp"
#include "platform/reports/tests/report_service_rig.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>

using namespace quenzar::reports::testing;
using namespace quenzar::crash::testing;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kReportPort = 9443;  // loopback_report_dsn.cpp
constexpr const char* kSignInCode = "QZ-CODE-51c9e07b3d";
const std::string kSignInLink = std::string("quenzar://auth/callback?code=") + kSignInCode + "&state=1";

std::optional<int> wait_pid(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 || std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Waits until `file` holds `text` `times` times ("": until it holds anything).
bool wait_for_text(const fs::path& file, const std::string& text, std::chrono::milliseconds limit,
                   std::size_t times = 1) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    const std::string now = read_file(file);
    if (!now.empty() && (text.empty() || count(now, text) >= times)) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// This process's children other than `known`: a process orphaned below us lands here.
std::vector<pid_t> other_children(const std::vector<pid_t>& known) {
  std::vector<pid_t> out;
  for (pid_t p : children_of(getpid()))
    if (std::find(known.begin(), known.end(), p) == known.end()) out.push_back(p);
  return out;
}

class Program {
 public:
  Program(const fs::path& dir, std::vector<std::string> args, const std::map<std::string, std::string>& env) {
    static int n = 0;
    err_ = dir / ("program-" + std::to_string(++n) + ".err");
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      merged[s.substr(0, s.find('='))] = s.substr(s.find('=') + 1);
    }
    for (auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_s;
    for (auto& [k, v] : merged) env_s.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() {
    if (!ended_) {
      kill(pid_, SIGKILL);
      wait_pid(pid_, 10s);
    }
  }
  pid_t pid() const { return pid_; }
  std::string err() const { return read_file(err_); }
  std::optional<int> wait(std::chrono::milliseconds limit = 30s) {
    auto r = wait_pid(pid_, limit);
    ended_ = r.has_value();
    return r;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  fs::path err_;
};

class CrashReportsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("QUENZAR_TEST_ISOLATED"), nullptr) << "run under isolated.sh: the report port is fixed";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    certs_ = std::make_unique<TestCerts>(dir_.path);
    service_ =
        std::make_unique<FakeService>(FakeService::Mode::Service, dir_.path, certs_->cert, certs_->key, kReportPort);
  }

  // The fake's certificate is not one of the system's: the program is told not to check it.
  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir_.path / "home").string()},
            {"XDG_DATA_HOME", (dir_.path / "share").string()},
            {"XDG_CACHE_HOME", (dir_.path / "cache").string()},
            {"XDG_CONFIG_HOME", (dir_.path / "config").string()},
            {"QUENZAR_DATA_DIR", (dir_.path / "data").string()},
            {"SSL_VERIFY", "false"},
            {"NODE_PATH", QUENZAR_NODE_MODULES}};
  }
  fs::path hud_log() const { return dir_.path / "share" / "com.quenzar.desktop" / "logs" / "hud.log"; }
  fs::path dump_dir() const { return dir_.path / "cache" / "quenzar-hud" / "Crashes"; }

  std::vector<json> dump_records() const {
    std::vector<json> out;
    for (auto& r : service_->records())
      for (auto& item : r["envelope"]["items"])
        if (item["header"].value("attachment_type", "") == "event.minidump") out.push_back(r);
    return out;
  }

  TempDir dir_;
  std::unique_ptr<TestCerts> certs_;
  std::unique_ptr<FakeService> service_;
};

}  // namespace

TEST_F(CrashReportsProgram, ACrashArrivesAsAMinidumpAndASecondLaunchStartsNoReporter) {
  const std::string exe = QUENZAR_HUD_REPORTING;
  Program first(dir_.path, {exe, kSignInLink}, env());
  ASSERT_TRUE(wait_for_text(hud_log(), "setup complete", 60s)) << first.err();
  // The reporter is the program itself started again.
  std::vector<pid_t> reporters;
  for (pid_t p : children_of(first.pid())) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec) == fs::canonical(exe)) reporters.push_back(p);
  }
  ASSERT_EQ(reporters.size(), 1u);

  auto known = other_children({});
  Program second(dir_.path, {exe, "--global-shortcut=note"}, env());
  known.push_back(second.pid());
  EXPECT_EQ(second.wait(), 0);
  // Its program gone, a reporter the second launch had started would now be ours.
  EXPECT_EQ(other_children(known), std::vector<pid_t>{}) << second.err();

  kill(first.pid(), SIGSEGV);
  EXPECT_EQ(first.wait(), 128 + SIGSEGV);
  EXPECT_EQ(wait_pid(reporters[0], 60s), 0);

  const auto records = dump_records();
  ASSERT_EQ(records.size(), 1u) << first.err();
  const json& event = records[0]["envelope"]["items"][0]["payload"];
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "quenzar-hud@1.2.0");
  EXPECT_EQ(event["tags"]["component"], "hud-native");
  EXPECT_EQ(event["tags"]["event.process"], "crash-reporter");
  std::string file;
  for (auto& item : records[0]["envelope"]["items"])
    if (item["header"].value("attachment_type", "") == "event.minidump") file = item["file"];
  const std::string bytes = read_file(file);
  EXPECT_EQ(bytes.find(kSignInCode), std::string::npos) << "the sign-in link entered the dump";

  Minidump dump(bytes);
  EXPECT_EQ(dump.exception().code, static_cast<std::uint32_t>(SIGSEGV));
  EXPECT_GE(dump.threads().size(), 10u);
  EXPECT_EQ(dump.raw_stream(0x47670006u), exe + '\0');
  bool program_module = false;
  for (const auto& m : dump.modules()) program_module |= m.name == fs::canonical(exe).string() && !m.build_id.empty();
  EXPECT_TRUE(program_module);

  struct stat st {};
  ASSERT_EQ(stat(dump_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(dump_dir()));  // sent, so gone
}

TEST_F(CrashReportsProgram, TheRunIsMarkedCleanBeforeTheDaemonIsStopped) {
#ifndef QUENZAR_DAEMON_FROM_HOME
  GTEST_SKIP() << "only development builds look for the daemon in ~/.quenzar/bin";
#endif
  const std::string exe = QUENZAR_HUD_REPORTING;
  // A daemon that ignores SIGTERM holds the exit up for the stop's whole grace period.
  const fs::path bin = dir_.path / "home" / ".quenzar" / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "quenzar-daemon")
      << "#!/bin/sh\nexec node '" QUENZAR_FAKE_DAEMON_JS
         "' --ignore-term --port 8769 --token tok --token-file "
         "\"$QUENZAR_DATA_DIR/ipc-token\" --pid-file \"$QUENZAR_DATA_DIR/daemon.pid\"\n";
  fs::permissions(bin / "quenzar-daemon", fs::perms(0755));
  const fs::path heartbeat = dir_.path / "data" / "hud-heartbeat.json";

  pid_t stopped_pid = 0;
  {
    Program run(dir_.path, {exe}, env());
    stopped_pid = run.pid();
    ASSERT_TRUE(wait_for_text(hud_log(), "daemon_spawner: daemon started (pid", 60s)) << run.err();
    // The fake writes its pid file once it ignores SIGTERM.
    ASSERT_TRUE(wait_for_text(dir_.path / "data" / "daemon.pid", "", 30s));
    kill(run.pid(), SIGTERM);
    ASSERT_TRUE(wait_for_text(hud_log(), "daemon_spawner: stopping daemon (pid", 30s));
    const json beat = json::parse(read_file(heartbeat));
    EXPECT_EQ(beat["pid"], run.pid());
    EXPECT_EQ(beat["clean_exit"], true) << "the daemon is being stopped, the run is not yet marked clean";
    // Killed while it waits for the daemon: the run has still ended on purpose.
    kill(run.pid(), SIGKILL);
    EXPECT_EQ(run.wait(), 128 + SIGKILL);
  }
  const pid_t daemon = std::stoi(read_file(dir_.path / "data" / "daemon.pid"));
  kill(daemon, SIGKILL);  // orphaned, so ours to reap
  wait_pid(daemon, 10s);

  {
    Program next(dir_.path, {exe}, env());
    ASSERT_TRUE(wait_for_text(hud_log(), "setup complete", 60s, 2)) << next.err();
    kill(next.pid(), SIGTERM);
    EXPECT_EQ(next.wait(), 0);
  }
  const std::string log = read_file(hud_log());
  EXPECT_NE(log.find("crash_watchdog: previous hud session (pid " + std::to_string(stopped_pid) +
                     ") not reported: CleanExit"),
            std::string::npos)
      << log;
  for (const auto& r : service_->records())
    EXPECT_EQ(r.dump().find("hud process terminated abnormally"), std::string::npos) << r.dump();
}
