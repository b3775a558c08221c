// The heartbeat file, the verdict on the previous run, the writer under races and failures, the
// heartbeat thread, and the report options read from the environment.
#include "apps/desktop/crash/crash_watchdog.hpp"
#include "apps/desktop/crash/error_reporting.hpp"

#include "platform/log/log.hpp"

#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

using namespace quenzar::crash_reports;
namespace fs = std::filesystem;
namespace qlog = quenzar::log;

using quenzar::test::TempDir;

namespace {

// A child that sleeps until killed; reaped by the destructor.
struct LiveChild {
  // The initializer forks before the constructor's body runs, so both processes enter that body.
  // The child stays in it and never gets back to the test.
  pid_t pid = fork();
  LiveChild() {
    if (pid == 0) {
      pause();
      // Not exit or a return: the child must not run the test program's exit handlers or go on
      // with its cases.
      _exit(0);
    }
  }
  ~LiveChild() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

// The pid of a process that has ended and been reaped.
pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  // Reaping matters: a child that has ended but was not waited for is a zombie, and signal 0 still
  // finds it.
  waitpid(pid, nullptr, 0);
  return pid;
}

// The program's log in a file of the test's own directory, the watchdog at DEBUG as in the program.
fs::path log_to(const fs::path& dir) {
  qlog::Config c;
  // Some of the expected lines, such as the one for CleanExit, are written at DEBUG.
  c.targets = {{"quenzar_hud_lib", qlog::Level::Debug}};
  c.file.dir = dir;
  EXPECT_FALSE(qlog::configure(c));
  return dir / "hud.log";
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(quenzar::test::read_file(file));
  // A last line without a line break still counts, and an empty text gives an empty vector.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

TEST(HeartbeatFile, WrittenFormIsCompactInMemberOrderWithoutALineBreak) {
  EXPECT_EQ(encode_heartbeat({123, 1700000000123, false}),
            R"({"pid":123,"timestamp_ms":1700000000123,"clean_exit":false})");
  // The largest values of both number types. A detour through a double would round
  // 18446744073709551615, and a signed type would turn it negative.
  EXPECT_EQ(encode_heartbeat({4294967295u, UINT64_MAX, true}),
            R"({"pid":4294967295,"timestamp_ms":18446744073709551615,"clean_exit":true})");
}

// Member order, spaces and unknown members do not matter, and an array of the three values in
// order is read too. A known member that is absent, doubled, of another type or out of range
// refuses the whole text. Even 7.0 is no pid, and 4294967296 is one past the largest.
TEST(HeartbeatFile, ReadFormsAcceptedAndRefused) {
  struct Case {
    const char* text;
    std::optional<Heartbeat> expected;
  } cases[] = {
      {R"({"pid":7,"timestamp_ms":9,"clean_exit":true})", Heartbeat{7, 9, true}},
      {R"( { "clean_exit" : false , "timestamp_ms" : 9 , "pid" : 7 } )", Heartbeat{7, 9, false}},
      {R"({"pid":7,"timestamp_ms":9,"clean_exit":true,"extra":{"a":1,"a":2}})", Heartbeat{7, 9, true}},
      {R"([7,9,false])", Heartbeat{7, 9, false}},
      {R"({"pid":4294967295,"timestamp_ms":18446744073709551615,"clean_exit":false})",
       Heartbeat{4294967295u, UINT64_MAX, false}},
      {R"({"pid":0,"timestamp_ms":0,"clean_exit":false})", Heartbeat{0, 0, false}},
      {"", std::nullopt},
      {"{", std::nullopt},
      {R"({"pid":7,"timestamp_ms":9})", std::nullopt},
      {R"({"pid":7,"pid":8,"timestamp_ms":9,"clean_exit":true})", std::nullopt},
      {R"({"pid":7,"timestamp_ms":9,"clean_exit":true,"clean_exit":false})", std::nullopt},
      {R"({"pid":-1,"timestamp_ms":9,"clean_exit":true})", std::nullopt},
      {R"({"pid":7.5,"timestamp_ms":9,"clean_exit":true})", std::nullopt},
      {R"({"pid":7.0,"timestamp_ms":9,"clean_exit":true})", std::nullopt},
      {R"({"pid":1e3,"timestamp_ms":9,"clean_exit":true})", std::nullopt},
      {R"({"pid":4294967296,"timestamp_ms":9,"clean_exit":true})", std::nullopt},
      {R"({"pid":"7","timestamp_ms":9,"clean_exit":true})", std::nullopt},
      {R"({"pid":7,"timestamp_ms":-9,"clean_exit":true})", std::nullopt},
      {R"({"pid":7,"timestamp_ms":18446744073709551616,"clean_exit":true})", std::nullopt},
      {R"({"pid":7,"timestamp_ms":9,"clean_exit":"true"})", std::nullopt},
      {R"({"pid":7,"timestamp_ms":9,"clean_exit":1})", std::nullopt},
      {R"([7,9])", std::nullopt},
      {R"([7,9,true,1])", std::nullopt},
      {R"({"pid":7,"timestamp_ms":9,"clean_exit":true} x)", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_heartbeat(c.text);
    // An assertion, because the comparisons below read c.expected as soon as got has a value:
    // either both have one or neither.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->pid, c.expected->pid) << c.text;
      EXPECT_EQ(got->timestamp_ms, c.expected->timestamp_ms) << c.text;
      EXPECT_EQ(got->clean_exit, c.expected->clean_exit) << c.text;
    }
  }
}

// The rules are tried in order. The clean mark wins even over a running writer, a running writer
// wins whatever the age, and only then does age decide. The bound is inclusive: 300000 ms is still
// Crashed, 300001 is Stale. Plain unsigned subtraction would make a time 60000 ms ahead look
// immensely old and so Stale, which is why that case is here.
TEST(Verdict, CleanExitThenRunningWriterThenAge) {
  const std::uint64_t now = 1'700'000'000'000;
  struct Case {
    bool clean;
    bool running;
    std::uint64_t timestamp;
    SessionVerdict expected;
  } cases[] = {
      {true, true, now - 999'999, SessionVerdict::CleanExit},
      {false, true, now - 999'999, SessionVerdict::StillRunning},
      {false, false, now - 299'999, SessionVerdict::Crashed},
      {false, false, now - 300'000, SessionVerdict::Crashed},
      {false, false, now - 300'001, SessionVerdict::Stale},
      {false, false, now + 60'000, SessionVerdict::Crashed},  // a time in the future counts as age 0
      {false, false, 0, SessionVerdict::Stale},
  };
  for (const auto& c : cases)
    EXPECT_EQ(judge({1, c.timestamp, c.clean}, now, c.running), c.expected)
        << "clean " << c.clean << " running " << c.running << " age " << static_cast<std::int64_t>(now - c.timestamp);
  EXPECT_STREQ(verdict_name(SessionVerdict::StillRunning), "StillRunning");
}

TEST(WriterLiveness, OnlyALiveProcessThatStartedBeforeItsHeartbeatCounts) {
  LiveChild child;
  // Taken after the fork, so the child counts as started before a heartbeat of this time. The same
  // child with a heartbeat 60000 ms earlier must have received a used pid.
  const std::uint64_t now = now_unix_ms();
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::uint64_t timestamp;
    bool running;
  } cases[] = {
      {"live writer", static_cast<std::uint32_t>(child.pid), now, true},
      {"live process that started after the heartbeat (a reused pid)", static_cast<std::uint32_t>(child.pid),
       now - 60'000, false},
      {"ended process", static_cast<std::uint32_t>(dead_pid()), now, false},
      {"pid 0 (signal 0 would reach our own group)", 0, now, false},
      {"our own pid", static_cast<std::uint32_t>(getpid()), now, false},
      {"beyond the signed range", static_cast<std::uint32_t>(INT_MAX) + 1, now, false},
      {"largest pid", UINT32_MAX, now, false},
  };
  // The odd pids matter because kill() gives special meaning to numbers below 1: as a signed pid,
  // INT_MAX + 1 turns negative and names a process group, and UINT32_MAX becomes -1, which means
  // all processes that may be signalled.
  for (const auto& c : cases) EXPECT_EQ(writer_still_running(c.pid, c.timestamp, getpid()), c.running) << c.name;
  auto started = process_start_ms(child.pid);
  ASSERT_TRUE(started);
  // The child was forked just before now was read, so its start must lie close to it: at most one
  // second later and one minute earlier.
  EXPECT_LE(*started, now + 1000);
  EXPECT_GE(*started, now - 60'000);
}

TEST(HeartbeatWriter, ReplacesTheFileWholeInAPrivateDirectory) {
  TempDir t;
  // Neither a nor b exists yet, so the writer has to create both levels, and the mode of each is
  // checked below.
  const fs::path path = t.path / "a" / "b" / "hud-heartbeat.json";
  HeartbeatWriter writer([&] { return path; });
  // With an umask of 0, a mode of 0700 can only come from the writer itself. The umask belongs to
  // the whole process, so the old one is put back right after the write.
  const mode_t old = umask(0);
  const std::uint64_t before = now_unix_ms();
  writer.write(false);
  umask(old);
  const std::string text = quenzar::test::read_file(path);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto hb = decode_heartbeat(text);
  ASSERT_TRUE(hb);
  // Encoding what was decoded must give the same text again, so the file holds exactly the compact
  // form and nothing more.
  EXPECT_EQ(text, encode_heartbeat(*hb));
  EXPECT_EQ(hb->pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_FALSE(hb->clean_exit);
  EXPECT_GE(hb->timestamp_ms, before);
  for (auto dir : {t.path / "a", t.path / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  // Now the file already exists, so this write has to replace it. One directory entry afterwards
  // means that nothing was left beside it.
  writer.write(false);
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()),
            1);  // no temporary left
}

TEST(HeartbeatWriter, ALatePeriodicWriteNeverUndoesTheCleanExit) {
  TempDir t;
  const fs::path path = t.path / "hud-heartbeat.json";
  HeartbeatWriter writer([&] { return path; });
  writer.write(false);
  writer.write(true);
  // The clean mark is kept by the writer: a periodic write that comes after the exit path must not
  // take it back, or the next start would report a run that ended properly.
  writer.write(false);
  EXPECT_TRUE(decode_heartbeat(quenzar::test::read_file(path))->clean_exit);
  writer.write(true);  // a second exit event writes again
  EXPECT_TRUE(decode_heartbeat(quenzar::test::read_file(path))->clean_exit);
}

TEST(HeartbeatWriter, RacingWritersLeaveAFileThatAlwaysParsesAndEndsClean) {
  TempDir t;
  const fs::path path = t.path / "hud-heartbeat.json";
  HeartbeatWriter writer([&] { return path; });
  // Written once before the reader starts, so that its first read finds a file and counts as
  // unreadable only if the contents are torn.
  writer.write(false);
  std::atomic<bool> stop{false};
  std::atomic<int> unreadable{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      if (!decode_heartbeat(quenzar::test::read_file(path))) ++unreadable;
      ++reads;
    }
  });
  std::vector<std::thread> periodic;
  // Four threads with 150 writes each make 600 periodic writes, all through the one writer whose
  // clean mark is at stake.
  for (int i = 0; i < 4; ++i)
    periodic.emplace_back([&] {
      for (int k = 0; k < 150; ++k) writer.write(false);
    });
  // Gives the periodic writes time to begin, so that the clean one falls among them.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  writer.write(true);  // the exit path, in the middle of the periodic writes
  for (auto& th : periodic) th.join();
  // Set only after the writers are joined, so the reader keeps reading for as long as the file is
  // being replaced.
  stop = true;
  reader.join();
  EXPECT_EQ(unreadable.load(), 0) << "of " << reads.load() << " reads";
  // No unreadable file means something only if the file was read at all.
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(decode_heartbeat(quenzar::test::read_file(path))->clean_exit);
}

TEST(HeartbeatWriter, AFailedWriteIsLoggedWithItsPath) {
  TempDir t;
  const fs::path log_file = log_to(t.path);
  // A plain file where a directory is needed makes the write fail for root too, whom missing
  // permissions would not stop.
  quenzar::test::write_file(t.path / "not-a-dir", "x");
  const fs::path path = t.path / "not-a-dir" / "hud-heartbeat.json";
  HeartbeatWriter writer([&] { return path; });
  writer.write(false);
  auto lines = lines_of(log_file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WARN][quenzar_hud_lib::crash_watchdog] crash_watchdog: failed to write heartbeat to " +
                          path.string() + ": "),
            std::string::npos)
      << lines[0];
  // The system's own text for the error has to follow the path, so that the log tells why the
  // write failed.
  EXPECT_NE(lines[0].find("Not a directory"), std::string::npos) << lines[0];
}

// The heartbeat thread keeps the file fresh while the program runs and ends once the process is
// exiting. Its writes go through the process's own writer, so no clean mark is written here.
TEST(HeartbeatThread, RefreshesTheFileUntilTheProcessIsExiting) {
  using namespace std::chrono_literals;
  TempDir t;
  quenzar::test::ScopedEnv env;
  // Set before the thread starts, because both the loop and heartbeat_path() below find the file
  // through this variable.
  env.set("QUENZAR_DATA_DIR", t.path.string());
  const std::uint64_t before = now_unix_ms();
  std::atomic<bool> exiting{false};
  std::thread loop([&] { heartbeat_loop(exiting, 5ms); });

  // Two periodic writes: a second one means the loop goes on after the first.
  std::optional<Heartbeat> first, latest;
  // Up to 3000 rounds of 10 ms, so about 30 seconds. first keeps the earliest heartbeat that could
  // be read while latest follows the file; the loop ends as soon as their times differ.
  for (int i = 0; i < 3000 && !(first && latest && latest->timestamp_ms > first->timestamp_ms); ++i) {
    std::this_thread::sleep_for(10ms);
    latest = decode_heartbeat(quenzar::test::read_file(heartbeat_path()));
    if (!first) first = latest;
  }
  // A loop that does not end here holds the case up until CTest's time limit fails it.
  exiting = true;
  // Joined before the assertions, since one that left the case with the thread still joinable
  // would end the whole program.
  loop.join();

  ASSERT_TRUE(first && latest);
  EXPECT_GT(latest->timestamp_ms, first->timestamp_ms) << "the loop wrote once and stopped";
  // Not older than the start of the case, so the heartbeat comes from this loop.
  EXPECT_GE(first->timestamp_ms, before);
  EXPECT_EQ(latest->pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_FALSE(latest->clean_exit);
}

TEST(PreviousSession, VerdictLogLineAndReportPerFile) {
  TempDir t;
  const fs::path log_file = log_to(t.path / "logs");
  LiveChild live;
  const pid_t dead = dead_pid();
  const std::uint64_t now = now_unix_ms();
  // Takes a pid_t and casts it once, so that the cases can pass the results of fork() and getpid()
  // directly.
  auto hb = [](pid_t pid, std::uint64_t ts, bool clean) {
    return encode_heartbeat({static_cast<std::uint32_t>(pid), ts, clean});
  };
  // The ages follow the bound of 300000 ms: 600000 is past it and Stale, 60000 within it and
  // Crashed. Our own pid in an older heartbeat was reused by us, so it does not count as a running
  // writer. A file that cannot be read is treated like none: no verdict, no line, no report.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file at all
    std::optional<SessionVerdict> verdict;
    std::string line;  // the one log line expected, "" for none
  } cases[] = {
      {"first start ever", std::nullopt, std::nullopt, ""},
      {"empty file", std::string(), std::nullopt, ""},
      {"negative pid", R"({"pid":-4,"timestamp_ms":1,"clean_exit":false})", std::nullopt, ""},
      {"fractional pid", R"({"pid":4.5,"timestamp_ms":1,"clean_exit":false})", std::nullopt, ""},
      {"clean exit", hb(42, now - 60'000, true), SessionVerdict::CleanExit,
       "[DEBUG][quenzar_hud_lib::crash_watchdog] crash_watchdog: previous hud session (pid 42) not reported: "
       "CleanExit"},
      {"still running", hb(live.pid, now, false), SessionVerdict::StillRunning,
       "crash_watchdog: previous hud session (pid " + std::to_string(live.pid) + ") not reported: StillRunning"},
      {"dead, ten minutes old", hb(dead, now - 600'000, false), SessionVerdict::Stale,
       "crash_watchdog: previous hud session (pid " + std::to_string(dead) + ") not reported: Stale"},
      {"dead, one minute old", hb(dead, now - 60'000, false), SessionVerdict::Crashed,
       "[ERROR][quenzar_hud_lib::crash_watchdog] crash_watchdog: previous hud session (pid " + std::to_string(dead) +
           ") ended without a clean exit \u2014 last heartbeat " + std::to_string(now - 60'000) + "ms since epoch"},
      {"our own pid, one minute old", hb(getpid(), now - 60'000, false), SessionVerdict::Crashed,
       "previous hud session (pid " + std::to_string(getpid()) + ") ended without a clean exit"},
      {"pid 0", hb(0, now - 60'000, false), SessionVerdict::Crashed, "previous hud session (pid 0) ended without"},
  };
  for (const auto& c : cases) {
    const fs::path path = t.path / "hud-heartbeat.json";
    // Takes away the previous case's heartbeat, so that the case without a file really has none.
    fs::remove(path);
    if (c.file) quenzar::test::write_file(path, *c.file);
    fs::remove(log_file);
    // The logger may still hold the file just removed and write on into it unseen. Configuring
    // again gives each case a log of its own, from which exactly one line or none is expected.
    log_to(t.path / "logs");
    // The check hands a crashed run to this callback instead of sending anything, so the number of
    // reports can be counted.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> reported;
    auto verdict =
        check_previous_session_at(path, [&](std::uint32_t pid, std::uint64_t ts) { reported.emplace_back(pid, ts); });
    EXPECT_EQ(verdict, c.verdict) << c.name;
    auto lines = lines_of(log_file);
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_NE(lines[0].find(c.line), std::string::npos) << c.name << ": " << lines[0];
    }
    // Only Crashed is reported, and once; StillRunning, Stale and CleanExit leave no more than
    // their log line.
    EXPECT_EQ(reported.size(), c.verdict == SessionVerdict::Crashed ? 1u : 0u) << c.name;
    if (c.file) {
      EXPECT_EQ(quenzar::test::read_file(path), *c.file) << c.name << ": the check must not change the file";
    }
  }
}

TEST(ReportOptions, ComeFromTheEnvironmentAsTheProgramDocumentsThem) {
  // Cleared before each case, so that a proxy or setting of the machine running the tests cannot
  // change the results. Another variable used in a case belongs in this list too.
  const char* vars[] = {"SENTRY_ENVIRONMENT", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                        "https_proxy",        "SSL_VERIFY", "SENTRY_DSN", "SENTRY_RELEASE"};
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::string environment, http_proxy, https_proxy;
    bool verify;
  } cases[] = {
      {"nothing set", {}, "production", "", "", true},
      {"environment", {{"SENTRY_ENVIRONMENT", "staging"}}, "staging", "", "", true},
      {"DSN and release stay ours",
       {{"SENTRY_DSN", "https://k@elsewhere/1"}, {"SENTRY_RELEASE", "x@9"}},
       "production",
       "",
       "",
       true},
      {"upper-case http proxy, also for https",
       {{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://q:2"}},
       "production",
       "http://p:1",
       "http://p:1",
       true},
      {"lower-case http proxy", {{"http_proxy", "http://q:2"}}, "production", "http://q:2", "http://q:2", true},
      {"https proxy order",
       {{"https_proxy", "http://s:4"}, {"HTTPS_PROXY", "http://S:3"}, {"HTTP_PROXY", "http://p:1"}},
       "production",
       "http://p:1",
       "http://S:3",
       true},
      {"lower-case https proxy", {{"https_proxy", "http://s:4"}}, "production", "", "http://s:4", true},
      {"check off", {{"SSL_VERIFY", "false"}}, "production", "", "", false},
      {"only the exact text turns it off", {{"SSL_VERIFY", "False"}}, "production", "", "", true},
      {"zero is not false", {{"SSL_VERIFY", "0"}}, "production", "", "", true},
  };
  for (const auto& c : cases) {
    for (const char* v : vars) unsetenv(v);
    for (auto [k, v] : c.env) setenv(k, v, 1);
    auto o = report_options_from_env("https://key@host/1");
    // The DSN is the argument and the release is fixed, whatever SENTRY_DSN and SENTRY_RELEASE
    // say.
    EXPECT_EQ(o.dsn, "https://key@host/1") << c.name;
    EXPECT_EQ(o.release, "quenzar-hud@1.2.0") << c.name;
    EXPECT_EQ(o.environment, c.environment) << c.name;
    EXPECT_EQ(o.http_proxy, c.http_proxy) << c.name;
    EXPECT_EQ(o.https_proxy, c.https_proxy) << c.name;
    // Only the exact text "false" turns the check off. "False" and "0" leave it on, so a mistyped
    // value keeps the stricter behaviour.
    EXPECT_EQ(o.verify_certificates, c.verify) << c.name;
  }
  // The last case's values must not reach later tests in the same process.
  for (const char* v : vars) unsetenv(v);
}
