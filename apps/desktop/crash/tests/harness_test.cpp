// Whole processes: the crash harness (the program's reporting and watchdog wiring) killed,
// stopped and crashed for real, with the loopback fake report service receiving what it sends.
// Runs under tests/rigs/xvfb-session; becomes the subreaper of what it starts, so that a reporter
// whose program died is reaped here and its exit status seen.
#include "apps/desktop/crash/heartbeat.hpp"

#include "platform/crash/tests/mdmp_reader.hpp"
#include "platform/reports/tests/report_service_rig.hpp"
#include "tests/rigs/spawned_program.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>

using namespace quenzar::reports::testing;
using namespace quenzar::crash::testing;
using namespace quenzar::test;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Passed to the harness through QUENZAR_TEST_SECRET and then searched for in the raw bytes of each
// dump, so the text has to be one that cannot turn up there by chance.
constexpr const char* kSecret = "tok-5e1c7a90d2b4-never-in-a-dump";
constexpr const char* kSignInCode = "QZ-CODE-8d41f2c07a";
// Built around kSignInCode so that the dump can be searched for the code alone: a dump holding
// only a part of the link would still be caught.
const std::string kSignInLink = std::string("quenzar://auth/callback?code=") + kSignInCode + "&state=1";

// The crash harness, with its READY line.
class Harness : public SpawnedProgram {
 public:
  Harness(const fs::path& dir, std::vector<std::string> args, const std::map<std::string, std::string>& env)
      : SpawnedProgram(dir, "harness", std::move(args), env) {}
  // Waits for the READY line and gives the children it names (the reporter, if one was started).
  std::vector<pid_t> ready() const {
    std::istringstream in(line("READY"));
    std::string word;
    // The two numbers after the word are read and dropped; each number after them is a child's
    // pid. A line that ends there gives an empty vector, which is how a case sees that no reporter
    // was started.
    long pid = 0, ns = 0;
    in >> word >> pid >> ns;
    std::vector<pid_t> out;
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
};

// Each case has its own directory, certificates and service. Members are destroyed in reverse
// order, so the service goes first, then the certificates, and last the directory that holds their
// files.
class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setting belongs to the process and outlasts the case, so orphans of earlier cases can
    // still be children when a later one runs; the second-launch case allows for that.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    certs_ = std::make_unique<TestCerts>(dir_.path);
    service_ = std::make_unique<FakeService>(FakeService::Mode::Service, dir_.path, certs_->cert, certs_->key);
  }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> e = {
        {"QUENZAR_TEST_REPORT_DSN", service_->dsn()},        {"QUENZAR_TEST_REPORT_CA", certs_->ca.string()},
        {"QUENZAR_DATA_DIR", (dir_.path / "data").string()}, {"XDG_CACHE_HOME", (dir_.path / "cache").string()},
        {"XDG_DATA_HOME", (dir_.path / "share").string()},   {"QUENZAR_TEST_SECRET", kSecret},
    };
    // Assignment replaces a default, where insert would keep it. A case can so put a dead or empty
    // DSN in place of the service's.
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // This path and the next follow the XDG directories that env() sets and must change with them. A
  // case that overrides XDG_CACHE_HOME, as the ordinary-user one does, has its dumps elsewhere
  // than dump_dir().
  fs::path hud_log() const { return dir_.path / "share" / "com.quenzar.crash-harness" / "logs" / "hud.log"; }
  fs::path dump_dir() const { return dir_.path / "cache" / "quenzar-hud" / "Crashes"; }

  TempDir dir_;
  std::unique_ptr<TestCerts> certs_;
  std::unique_ptr<FakeService> service_;
};

// A DSN of a loopback port where nothing listens: every upload fails at once.
std::string dsn_without_service() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one; getsockname reads it back and
  // close gives it up again.
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return "https://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/42";
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // With the error_code, a directory that cannot be opened gives an empty set instead of an
  // exception. A set also makes comparisons independent of the order in which the directory lists
  // its entries.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

// Three runs share one data directory, so each start judges the heartbeat left by the run before
// it: the first is killed, the second reports that and stops cleanly, the third finds the clean
// mark. The log and the records are counted after the third, so that a repeated report would show.
TEST_F(HarnessTest, KilledRunIsReportedOnceAtTheNextStartAndAStoppedRunIsNot) {
  const std::string exe = QUENZAR_CRASH_HARNESS;
  // Kept outside the block because the log line and the report must both name this pid after the
  // first harness object is gone.
  pid_t killed_pid = 0;
  {
    Harness first(dir_.path, {exe, "app"}, env());
    first.line("READY");
    killed_pid = first.pid();
    // SIGKILL cannot be caught, so no exit path runs and the clean mark is never written. The
    // status expected is 128 + 9 = 137.
    kill(first.pid(), SIGKILL);
    EXPECT_EQ(first.wait(), 128 + SIGKILL);
  }
  {
    Harness second(dir_.path, {exe, "app"}, env());
    second.line("READY");  // the report was sent before this line
    kill(second.pid(), SIGTERM);
    EXPECT_EQ(second.wait(), 0);
  }
  // Read before the third run starts, since that run uses the same file.
  auto heartbeat = quenzar::crash_reports::decode_heartbeat(read_file(dir_.path / "data" / "hud-heartbeat.json"));
  ASSERT_TRUE(heartbeat);
  EXPECT_TRUE(heartbeat->clean_exit);
  {
    Harness third(dir_.path, {exe, "app"}, env());
    third.line("READY");
    kill(third.pid(), SIGTERM);
    EXPECT_EQ(third.wait(), 0);
  }

  const std::string log = read_file(hud_log());
  EXPECT_EQ(count_of(log, "[ERROR]"), 1u) << log;
  EXPECT_EQ(count_of(log, "crash_watchdog: previous hud session (pid " + std::to_string(killed_pid) +
                              ") ended without a clean exit"),
            1u)
      << log;
  // Only the third run logs this: the first had no heartbeat to judge, and the second judged a
  // killed run.
  EXPECT_EQ(count_of(log, "not reported: CleanExit"), 1u) << log;
  auto records = service_->records();
  ASSERT_EQ(records.size(), 1u);
  auto payload = records[0]["envelope"]["items"][0]["payload"];
  EXPECT_EQ(payload["message"]["formatted"], "hud process terminated abnormally");
  EXPECT_EQ(payload["extra"]["previous_pid"], killed_pid);
  EXPECT_EQ(payload["tags"]["component"], "hud-abnormal-termination");
}

TEST_F(HarnessTest, ACrashArrivesAsAMinidumpAndTheReporterEndsCleanly) {
  struct Case {
    const char* crash;
    int signal;
    // Whether a thread other than the main one crashes. On Linux the main thread's id equals the
    // process id, so comparing the tid of the CRASH line with run.pid() tells the two apart.
    bool on_worker;
  } cases[] = {
      {"segv", SIGSEGV, true},
      {"overflow", SIGSEGV, true},
      {"abort", SIGABRT, false},
      // The report client's thread exists before the reporter is started.
      {"overflow-delivery", SIGSEGV, true},
  };
  const std::string exe = QUENZAR_CRASH_HARNESS;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crash);
    // The service lives through all the cases and keeps its records, so each case is judged by the
    // growth: exactly one more than before.
    const std::size_t before = service_->minidump_records().size();
    // The link goes in as an argument and the secret in the environment. Linux places both just
    // above the main thread's first stack frames, where a plain copy of the whole stack would take
    // them along.
    Harness run(dir_.path, {exe, "app", kSignInLink},
                env({{"QUENZAR_HARNESS_CRASH", c.crash}, {"QUENZAR_HARNESS_THREADS", "8"}}));
    auto reporters = run.ready();
    ASSERT_EQ(reporters.size(), 1u);  // the reporter, started before set-up
    const std::string comm = "/proc/" + std::to_string(reporters[0]) + "/comm";
    // At most 1000 rounds of 20 ms, so about 20 seconds. On a timeout the loop just ends and the
    // check after it fails, showing the name found. The kernel ends this text with a line break,
    // hence the one in the comparison.
    for (int i = 0; i < 1000 && read_file(comm) != "crash-reporter\n"; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(read_file(comm), "crash-reporter\n");  // named once it runs, not "exe"
    // The line gives the crashing thread's id and then, in hexadecimal, the address of the
    // function expected to fault. The address stays text until the branch that needs it.
    std::istringstream crash_line(run.line("CRASH"));
    std::string word;
    long tid = 0;
    std::string fn_text;
    crash_line >> word >> tid >> fn_text;
    // Reporting must not swallow the signal: the program still dies of it, with 128 + 11 = 139 for
    // SIGSEGV and 128 + 6 = 134 for SIGABRT.
    EXPECT_EQ(run.wait(), 128 + c.signal);
    // Orphaned by the crash, the reporter is ours to reap: it uploads, then ends with status 0.
    EXPECT_EQ(wait_pid(reporters[0], 60s), 0) << run.err();

    // Read only after the reporter has ended, when its upload is over, so no polling is needed.
    auto records = service_->minidump_records();
    ASSERT_EQ(records.size(), before + 1) << run.err();
    const json& r = records.back();
    const json& event = r["envelope"]["items"][0]["payload"];
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["tags"]["event.process"], "crash-reporter");
    EXPECT_EQ(event["tags"]["component"], "hud-native");
    EXPECT_EQ(event["release"], "quenzar-hud@1.2.0");
    // Searched as raw bytes, not through the reader, so that a leak in whichever stream or memory
    // block would be found.
    const std::string bytes = read_file(minidump_file(r));
    EXPECT_EQ(bytes.find(kSecret), std::string::npos) << "the environment leaked into the dump";
    EXPECT_EQ(bytes.find(kSignInCode), std::string::npos) << "a launch argument leaked into the dump";

    Minidump dump(bytes);
    for (std::uint32_t type : {3u, 4u, 5u, 6u, 7u, 0x47670004u, 0x47670006u, 0x47670009u})
      EXPECT_TRUE(dump.stream(type)) << "stream " << type;
    EXPECT_FALSE(dump.stream(0x47670007u));
    auto ex = dump.exception();
    EXPECT_EQ(ex.code, static_cast<std::uint32_t>(c.signal));
    // The harness announced this thread itself before crashing, so a dump that blames another
    // thread fails here.
    EXPECT_EQ(ex.tid, static_cast<std::uint32_t>(tid));
    EXPECT_EQ(c.on_worker, tid != run.pid());
    auto threads = dump.threads();
    // The eight threads asked for and the main one make 9. It is a lower bound because a crashing
    // worker or the report client's thread can add to them.
    EXPECT_GE(threads.size(), 9u);
    const MdThread* crashed = nullptr;
    // By reference, because crashed keeps pointing into the vector after the loop.
    for (auto& t : threads)
      if (t.tid == ex.tid) crashed = &t;
    ASSERT_NE(crashed, nullptr);
    auto modules = dump.modules();
    const MdModule* at_ip = module_at(modules, crashed->rip);
    ASSERT_NE(at_ip, nullptr);
    // abort raises its signal from inside the C library, so the instruction pointer lies there.
    // The other cases fault in a function of the harness itself and can be checked against its
    // address.
    if (c.signal == SIGABRT) {
      EXPECT_NE(at_ip->name.find("libc"), std::string::npos) << at_ip->name;
    } else {
      EXPECT_EQ(at_ip->name, fs::canonical(exe).string());
      EXPECT_FALSE(at_ip->build_id.empty());
      const std::uint64_t fn = std::stoull(fn_text, nullptr, 16);
      // The fault must lie within 1024 bytes from the start of the announced function: for a
      // function at 0x1000, 0x13ff passes and 0x1400 does not.
      EXPECT_GE(crashed->rip, fn);
      EXPECT_LT(crashed->rip, fn + 1024);
    }
    // Compared whole, with its closing zero byte: "app" or the sign-in link after the name would
    // make the stream longer and fail.
    EXPECT_EQ(dump.raw_stream(0x47670006u), exe + '\0');  // the command line: the program's name only
    bool name_kept = false;  // the main thread's stack was kept up to where the arguments lie
    for (auto& t : threads)
      name_kept |= t.tid == static_cast<std::uint32_t>(run.pid()) && t.stack.find(exe) != std::string::npos;
    // Without this, the searches for the secret and the code would also pass on a dump that had
    // simply left this memory out.
    EXPECT_TRUE(name_kept);
    // An overflow fills the stack with frames, so the marker is asked for only in the "segv" and
    // "abort" cases; the substring search leaves out both overflow cases.
    if (std::string(c.crash).find("overflow") == std::string::npos) {
      bool marker = false;
      for (auto& t : threads) marker |= t.tid == ex.tid && t.stack.find("QZ-HARNESS-STACK-MARKER") != std::string::npos;
      EXPECT_TRUE(marker);
    }
    int idle_markers = 0;
    // Counts threads, not markers: a thread adds at most 1, so 8 means that eight different
    // threads had their stacks kept, as many as QUENZAR_HARNESS_THREADS asks for.
    for (auto& t : threads) idle_markers += t.stack.find("QZ-IDLE-") != std::string::npos ? 1 : 0;
    EXPECT_EQ(idle_markers, 8);

    // Uploaded, so gone; the directory itself is private.
    struct stat st {};
    ASSERT_EQ(stat(dump_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dump_dir()), fs::directory_iterator()), 0);
  }
}

// The first harness has to stay alive until the second has ended, or there would be nobody to hand
// over to; that is why it is stopped last.
TEST_F(HarnessTest, ASecondLaunchHandsOverWithoutStartingAReporter) {
  const std::string exe = QUENZAR_CRASH_HARNESS;
  Harness first(dir_.path, {exe, "app"}, env());
  ASSERT_EQ(first.ready().size(), 1u);
  auto known = other_children({});  // earlier orphans stay our children (as zombies) too
  Harness second(dir_.path, {exe, "app", kSignInLink}, env());
  // The list was taken before the second launch and now gains the launch itself, so whatever
  // other_children still finds was left behind by it.
  known.push_back(second.pid());
  EXPECT_EQ(second.wait(), 0);  // handed over to the first
  // Its program gone, a reporter the second launch had started would now be ours.
  EXPECT_EQ(other_children(known), std::vector<pid_t>{}) << second.err();
  // A start that was tried and failed leaves no child, but its warning, "failed to start native
  // crash reporter", would show here.
  EXPECT_EQ(second.err().find("crash reporter"), std::string::npos) << second.err();
  kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

// The first run crashes with nowhere to send its dump. Three more files are then put beside the
// dump it left, and the next start has to send one, remove two and leave one alone.
TEST_F(HarnessTest, ADumpWhoseUploadFailedIsSentAtTheNextStartAndOldOnesGo) {
  const std::string exe = QUENZAR_CRASH_HARNESS;
  {
    Harness crashed(dir_.path, {exe, "bare"},
                    env({{"QUENZAR_TEST_REPORT_DSN", dsn_without_service()}, {"QUENZAR_HARNESS_CRASH", "segv"}}));
    auto reporters = crashed.ready();
    ASSERT_EQ(reporters.size(), 1u);
    EXPECT_EQ(crashed.wait(), 128 + SIGSEGV);
    // An upload that fails is no failure of the reporter: it still ends with 0 and leaves the dump
    // for a later start.
    EXPECT_EQ(wait_pid(reporters[0], 60s), 0) << crashed.err();
  }
  const auto left = names_in(dump_dir());
  ASSERT_EQ(left.size(), 1u);
  const std::string dump_name = *left.begin();
  // Kept now because the file is gone once it has been sent; the attachment is compared with these
  // bytes and this name.
  const std::string dump_bytes = read_file(dump_dir() / dump_name);

  // Beside it: one past the age bound, one whose writer never finished, one another process sends.
  std::ofstream(dump_dir() / "old.dmp") << "MDMP-old";
  // 30 * 86400 = 2592000 seconds back, well past the 14 days that the log line names.
  const timespec month_ago[2] = {{time(nullptr) - 30 * 86400, 0}, {time(nullptr) - 30 * 86400, 0}};
  // The stream that wrote the file was closed at the end of its own statement, so no late write
  // resets the time set here.
  ASSERT_EQ(utimensat(AT_FDCWD, (dump_dir() / "old.dmp").c_str(), month_ago, 0), 0);
  std::ofstream(dump_dir() / "torn.dmp.partial") << "MDMP-torn";
  std::ofstream(dump_dir() / "busy.dmp") << "MDMP-busy";
  const int busy = open((dump_dir() / "busy.dmp").c_str(), O_RDONLY | O_CLOEXEC);
  // The lock belongs to this open file and lasts until close(busy), after the harness has ended.
  // O_CLOEXEC keeps the harness from inheriting the descriptor and holding the lock itself.
  ASSERT_EQ(flock(busy, LOCK_EX), 0);

  {
    Harness next(dir_.path, {exe, "app"}, env());
    next.ready();
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Sending can go on after READY, so both signs are awaited: the record can arrive before the
    // sent file is removed. After 30 seconds the loop gives up and the checks below tell what was
    // left.
    while ((service_->minidump_records().empty() || names_in(dump_dir()) != std::set<std::string>{"busy.dmp"}) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    kill(next.pid(), SIGTERM);
    EXPECT_EQ(next.wait(), 0);
  }
  close(busy);
  EXPECT_EQ(names_in(dump_dir()), std::set<std::string>{"busy.dmp"});
  const auto records = service_->minidump_records();
  ASSERT_EQ(records.size(), 1u);
  const json& event = records[0]["envelope"]["items"][0]["payload"];
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["tags"]["event.process"], "crash-reporter");
  // Not each item has an attachment type, hence value() with a default: reading an absent key of a
  // const object with [] is undefined.
  for (auto& item : records[0]["envelope"]["items"])
    if (item["header"].value("attachment_type", "") == "event.minidump") {
      EXPECT_EQ(item["header"]["filename"], dump_name);
      EXPECT_EQ(read_file(item["file"].get<std::string>()), dump_bytes);
    }
  const std::string log = read_file(hud_log());
  // The sizes come from the texts written above: "MDMP-old" is 8 bytes long and "MDMP-torn" 9.
  // Changing a text means changing its log line here.
  EXPECT_EQ(count_of(log,
                     "[WARN][quenzar_hud_lib::crash_watchdog] crash_watchdog: removed unsent minidump old.dmp (8 "
                     "bytes): older than 14 days"),
            1u)
      << log;
  EXPECT_EQ(
      count_of(log, "crash_watchdog: removed unsent minidump torn.dmp.partial (9 bytes): its writing never finished"),
      1u)
      << log;
}

TEST_F(HarnessTest, AnOrdinaryUserCanBeReportedToo) {
  // The reporter traces its parent without any privilege of its own.
  const fs::path home = dir_.path / "nobody";
  fs::create_directories(home);
  // Giving the directory to another user needs root, so without it the case stops here.
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  // The other user has to pass through the temporary directory to reach its home, and has to read
  // the CA file to check the service's certificate.
  chmod(dir_.path.c_str(), 0755);
  chmod(certs_->ca.c_str(), 0644);
  // setpriv replaces itself with the harness by exec, so the pid and the exit status seen here are
  // the harness's own. Cache and data go under the home that the new user owns.
  Harness run(
      dir_.path,
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", QUENZAR_CRASH_HARNESS, "bare"},
      env({{"QUENZAR_HARNESS_CRASH", "segv"},
           {"QUENZAR_HARNESS_THREADS", "4"},
           {"HOME", home.string()},
           {"XDG_CACHE_HOME", (home / "cache").string()},
           {"QUENZAR_DATA_DIR", (home / "data").string()}}));
  auto reporters = run.ready();
  EXPECT_EQ(run.wait(), 128 + SIGSEGV);
  ASSERT_EQ(reporters.size(), 1u) << run.err();
  EXPECT_EQ(wait_pid(reporters[0], 60s), 0) << run.err();
  ASSERT_EQ(service_->minidump_records().size(), 1u) << run.err();
}

// Reports and a crash are both asked for, so there would be something to send. An empty child list
// shows that no reporter ran, and the absent dump directory that none was prepared.
TEST_F(HarnessTest, WithoutADsnNothingIsStartedOrSent) {
  Harness run(dir_.path, {QUENZAR_CRASH_HARNESS, "bare"},
              env({{"QUENZAR_TEST_REPORT_DSN", ""},
                   {"QUENZAR_HARNESS_CRASH", "segv-main"},
                   {"QUENZAR_HARNESS_REPORTS", "2"},
                   // No handler of ours: in a sanitizer build the sanitizer's own would end it otherwise.
                   {"ASAN_OPTIONS",
                    std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") + ":handle_segv=0"}}));
  EXPECT_TRUE(run.ready().empty());
  EXPECT_EQ(run.wait(), 128 + SIGSEGV);
  EXPECT_TRUE(service_->records().empty());
  EXPECT_FALSE(fs::exists(dump_dir()));
}

// With its file descriptors used up, the harness cannot start the reporter. READY and a status of
// 0 show that it carries on to a normal end.
TEST_F(HarnessTest, AReporterThatCannotStartIsAWarningAndTheProgramGoesOn) {
  Harness run(dir_.path, {QUENZAR_CRASH_HARNESS, "bare"}, env({{"QUENZAR_HARNESS_EXHAUST_FDS", "1"}}));
  run.line("READY");
  EXPECT_EQ(run.wait(), 0);
  // In this regex form the dot does not match a line break, so the warning and the system's text
  // for the error must stand on one line.
  EXPECT_TRUE(std::regex_search(
      run.err(),
      std::regex(
          R"(\[WARN\]\[quenzar_hud_lib::crash_watchdog\] crash_watchdog: failed to start native crash reporter: .*Too many open files)")))
      << run.err();
}

TEST_F(HarnessTest, TurningTheCertificateCheckOffWorksAndIsSaidOnce) {
  // The fixture's service is not used here: this one shows a self-signed certificate, and the runs
  // get no CA file that would vouch for it.
  FakeService self_signed(FakeService::Mode::Service, dir_.path, certs_->self_cert, certs_->self_key);
  struct Case {
    const char* ssl_verify;
    std::size_t delivered;
    std::size_t warnings;
  } cases[] = {{"<unset>", 0, 0}, {"false", 3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ssl_verify);
    const std::size_t before = self_signed.records().size();
    Harness run(dir_.path, {QUENZAR_CRASH_HARNESS, "bare"},
                env({{"QUENZAR_TEST_REPORT_DSN", self_signed.dsn()},
                     {"QUENZAR_TEST_REPORT_CA", "<unset>"},
                     {"SSL_VERIFY", c.ssl_verify},
                     {"QUENZAR_HARNESS_REPORTS", "3"}}));
    run.line("READY");
    EXPECT_EQ(run.wait(), 0);
    // Each run makes 3 reports. With the check on none of them arrives; with it off all 3 do, and
    // the single warning shows that it is logged once for the process and not once per report.
    EXPECT_EQ(self_signed.records().size() - before, c.delivered);
    EXPECT_EQ(count_of(run.err(), "SSL_VERIFY is \"false\""), c.warnings) << run.err();
  }
}

TEST_F(HarnessTest, ALiveWriterWeMayNotSignalStillCountsAsRunning) {
  // As another user, the signal-0 probe of our (root's) live process fails with EPERM.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  // Made here and opened for reading because the harness, running as another user, could not
  // create them.
  fs::create_directories(dir_.path / "data");
  chmod(dir_.path.c_str(), 0755);
  chmod((dir_.path / "data").c_str(), 0755);
  const auto now = quenzar::crash_reports::now_unix_ms();
  // Both processes belong to root and were started before the heartbeat's time. Taking EPERM for
  // "gone" would turn a heartbeat this fresh into Crashed.
  struct Case {
    std::uint32_t pid;
    const char* verdict;
  } cases[] = {{static_cast<std::uint32_t>(getpid()), "VERDICT StillRunning"}, {1, "VERDICT StillRunning"}};
  for (const auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // mode is set and the harness reads it.
    std::ofstream(dir_.path / "data" / "hud-heartbeat.json")
        << quenzar::crash_reports::encode_heartbeat({c.pid, now, false});
    chmod((dir_.path / "data" / "hud-heartbeat.json").c_str(), 0644);
    Harness run(
        dir_.path,
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", QUENZAR_CRASH_HARNESS, "check"},
        env({{"QUENZAR_TEST_REPORT_DSN", ""}}));
    EXPECT_EQ(run.line("VERDICT"), c.verdict) << c.pid;
    EXPECT_EQ(run.wait(), 0);
  }
}
