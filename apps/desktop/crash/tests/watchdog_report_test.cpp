// The program's reports as the loopback fake service receives them, and the sending of minidumps
// that earlier uploads left.
#include "apps/desktop/crash/crash_watchdog.hpp"
#include "apps/desktop/crash/error_reporting.hpp"
#include "apps/desktop/crash/left_dumps.hpp"

#include "platform/reports/tests/report_service_rig.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>

using namespace quenzar::crash_reports;
using namespace quenzar::reports::testing;
namespace reports = quenzar::reports;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Returns a copy, so the result can be kept after the record it came from is gone.
json payload_of(const json& record) { return record["envelope"]["items"][0]["payload"]; }

}  // namespace

TEST(ProgramReports, AbnormalEndReportCarriesItsOwnTagWhileTheProcessTagStays) {
  TempDir dir;
  TestCerts certs(dir.path);
  FakeService service(FakeService::Mode::Service, dir.path, certs.cert, certs.key);
  // Set before the client is started, because its options come from the environment. Only this
  // variable may take effect; the DSN and the release that follow are decoys which must change
  // nothing.
  setenv("SENTRY_ENVIRONMENT", "qa", 1);
  setenv("SENTRY_DSN", "https://ffffffffffffffffffffffffffffffff@elsewhere.invalid/9", 1);
  setenv("SENTRY_RELEASE", "other@9.9.9", 1);
  start_error_reports(service.dsn(), certs.ca.string());
  set_component_tag(kComponentTag);
  ASSERT_NE(reports::active_client(), nullptr);

  // The abnormal end is reported first and an ordinary event after it, so a component tag or
  // fingerprint that stuck to the process would show on the second one.
  report_abnormal_termination(4242, 1700000000123);
  reports::Event later;
  later.message = "a later report";
  reports::active_client()->capture(later);
  ASSERT_TRUE(reports::active_client()->flush(std::chrono::seconds(30)));

  auto records = service.wait_records(2);
  ASSERT_EQ(records.size(), 2u);
  json abnormal, other;
  // The two are told apart by their message and not by order of arrival; the conditional chooses
  // which variable receives the payload.
  for (auto& r : records) {
    EXPECT_EQ(r["path"], "/api/42/envelope/");  // SENTRY_DSN redirects nothing
    auto p = payload_of(r);
    (p["message"]["formatted"] == "hud process terminated abnormally" ? abnormal : other) = p;
  }
  ASSERT_FALSE(abnormal.is_null());
  EXPECT_EQ(abnormal["level"], "error");
  EXPECT_EQ(abnormal["tags"]["component"], "hud-abnormal-termination");
  EXPECT_EQ(abnormal["fingerprint"], (json{"hud-abnormal-termination"}));
  EXPECT_EQ(abnormal["extra"]["previous_pid"], 4242);
  // The JSON library compares numbers by value, so 1700000000123.0 would equal the integer too.
  // The type therefore has its own check.
  EXPECT_TRUE(abnormal["extra"]["last_heartbeat_ms"].is_number_unsigned());
  EXPECT_EQ(abnormal["extra"]["last_heartbeat_ms"], 1700000000123ull);
  EXPECT_EQ(abnormal["environment"], "qa");
  EXPECT_EQ(abnormal["release"], "quenzar-hud@1.2.0");
  ASSERT_FALSE(other.is_null());
  EXPECT_EQ(other["tags"]["component"], "hud-native");  // the process-wide tag was never touched
  EXPECT_FALSE(other.contains("fingerprint"));
  EXPECT_EQ(reports::process_tags()->at("component"), "hud-native");
}

TEST(ProgramReports, WithoutADsnThereIsNoClientAndNoReporter) {
  start_error_reports("");
  EXPECT_EQ(reports::active_client(), nullptr);
  report_abnormal_termination(1, 2);  // nothing to send it with: nothing happens
  start_native_crash_reporter();
  // The kernel lists here the children of the main thread, which runs this case. If even one word
  // can be read, a process was started.
  std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
  std::string any;
  EXPECT_FALSE(children >> any) << "a process was started: " << any;
}

// With an accepting service the three dumps make 3 envelopes and none is left. With one that never
// answers, the first attempt times out and ends the round: 1 connection, and all 3 files stay, the
// tried one included.
TEST(LeftDumps, SentOneAfterAnotherUntilOneIsNotAccepted) {
  TempDir dir;
  TestCerts certs(dir.path);
  struct Case {
    const char* name;
    FakeService::Mode mode;
    std::size_t attempts;  // envelopes received, or connections taken by a service that never answers
    std::size_t left;
  } cases[] = {
      {"accepted: each one removed", FakeService::Mode::Service, 3, 0},
      {"never answered: the rest wait for the next start", FakeService::Mode::Hang, 1, 3},
  };
  for (const auto& c : cases) {
    FakeService service(c.mode, dir.path, certs.cert, certs.key);
    const fs::path dumps = dir.path / c.name;
    fs::create_directories(dumps);
    // Freshly written, so the age bound gives no reason to remove them: a file that goes has been
    // sent.
    for (const char* name : {"a.dmp", "b.dmp", "c.dmp"}) std::ofstream(dumps / name) << "MDMP";
    reports::ClientOptions o;
    o.dsn = service.dsn();
    o.ca_file = certs.ca.string();
    // Short limits, so that the case with the silent service ends after about a second.
    o.connect_timeout = std::chrono::milliseconds(500);
    o.send_timeout = std::chrono::milliseconds(800);
    auto client = reports::Client::create(o);
    ASSERT_TRUE(client);

    send_left_dumps(open(dumps.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), **client,
                    static_cast<std::int64_t>(now_unix_ms()));
    // Checked straight after the call without waiting, so send_left_dumps must have finished its
    // sending when it returns.
    EXPECT_EQ(service.records().size(), c.attempts) << c.name;
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dumps), fs::directory_iterator())), c.left)
        << c.name;
  }
}
