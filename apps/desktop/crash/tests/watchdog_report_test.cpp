// The program's reports as the loopback fake service receives them.
#include "apps/desktop/crash/crash_watchdog.hpp"
#include "apps/desktop/crash/error_reporting.hpp"

#include "platform/reports/tests/report_service_rig.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace quenzar::crash_watchdog;
using namespace quenzar::reports::testing;
namespace reports = quenzar::reports;
using json = nlohmann::json;

namespace {

json payload_of(const json& record) { return record["envelope"]["items"][0]["payload"]; }

}  // namespace

TEST(ProgramReports, AbnormalEndReportCarriesItsOwnTagWhileTheProcessTagStays) {
  TempDir dir;
  TestCerts certs(dir.path);
  FakeService service(FakeService::Mode::Service, dir.path, certs.cert, certs.key);
  setenv("SENTRY_ENVIRONMENT", "qa", 1);
  setenv("SENTRY_DSN", "https://ffffffffffffffffffffffffffffffff@elsewhere.invalid/9", 1);
  setenv("SENTRY_RELEASE", "other@9.9.9", 1);
  start_error_reports(service.dsn(), certs.ca.string());
  set_component_tag(kComponentTag);
  ASSERT_NE(reports::active_client(), nullptr);

  report_abnormal_termination(4242, 1700000000123);
  reports::Event later;
  later.message = "a later report";
  reports::active_client()->capture(later);
  ASSERT_TRUE(reports::active_client()->flush(std::chrono::seconds(30)));

  auto records = service.wait_records(2);
  ASSERT_EQ(records.size(), 2u);
  json abnormal, other;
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
  std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
  std::string any;
  EXPECT_FALSE(children >> any) << "a process was started: " << any;
}
