// The client against the loopback fake service: what arrives, through which route, and that a
// service that never answers holds up nobody but the transport thread.
#include "platform/reports/client.hpp"

#include "platform/reports/tests/report_service_rig.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace quenzar::reports;
using namespace quenzar::reports::testing;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Shared ground for the client tests: one directory and one set of certificates for the whole
// suite, while each test starts its own service and client.
class ReportService : public ::testing::Test {
 protected:
  // Runs once for the suite, since the certificates cost several openssl runs with key generation.
  // TestCerts writes into the directory, so the directory has to come first.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    certs_ = new TestCerts(dir_->path);
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }

  // The host ends up in the DSN and is thus the name the certificate is checked against. ca_file
  // points at the test CA, without which the signed server certificate would have no trusted root.
  // Tests change single fields of the result afterwards.
  ClientOptions options(const FakeService& service, const std::string& host = "localhost") {
    ClientOptions o;
    o.dsn = service.dsn(host);
    o.release = "quenzar-hud@1.2.0";
    o.environment = "test-env";
    o.ca_file = certs_->ca.string();
    o.connect_timeout = 5s;
    o.send_timeout = 10s;
    return o;
  }

  // Captures one event and waits for its delivery outcome.
  static Delivery send_one(Client& client, Event event = {}, Scope scope = {}) {
    // The callback holds a reference to this local promise, so the promise has to stay alive until
    // the outcome is set. The get() at the end keeps this frame in place until then.
    std::promise<Delivery> outcome;
    auto future = outcome.get_future();
    EXPECT_TRUE(
        client.capture(std::move(event), std::move(scope), [&outcome](const Delivery& d) { outcome.set_value(d); }));
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }

  // An ASSERT macro can't be used in a function that returns a value, so a failed creation is
  // recorded with ADD_FAILURE and reported to the caller as a null pointer.
  static std::unique_ptr<Client> make(ClientOptions o) {
    auto created = Client::create(std::move(o));
    if (!created) {
      ADD_FAILURE() << created.error().full();
      return nullptr;
    }
    return std::move(created).value();
  }

  static inline TempDir* dir_ = nullptr;
  static inline TestCerts* certs_ = nullptr;
};

}  // namespace

TEST_F(ReportService, EnvelopeArrivesWithEveryEventField) {
  FakeService service(FakeService::Mode::Service, dir_->path, certs_->cert, certs_->key);
  auto client = make(options(service));
  // This tag is not part of the scope passed with the event. Finding it in the payload beside
  // "kind" shows that the tags from set_tag and those of the capture are merged.
  set_tag("component", "hud-native");
  Event event;
  event.level = Level::Error;
  event.message = "hud process terminated abnormally";
  // The explicit length of 4 keeps the zero byte and what follows it; built from the bare literal,
  // the string would end after "a".
  event.attachments.push_back({"note.txt", "event.attachment", "text/plain", std::string("a\0b\n", 4)});
  Scope scope;
  scope.tags["kind"] = "unit";
  scope.extras["previous_pid"] = 77;
  scope.fingerprint = {"one-group"};
  Delivery d = send_one(*client, event, scope);
  EXPECT_TRUE(d.delivered) << d.error << " status " << d.http_status;

  auto records = service.wait_records(1);
  ASSERT_EQ(records.size(), 1u);
  const json& r = records[0];
  EXPECT_EQ(r["method"], "POST");
  // 42 is the project id in the DSN of the fake service. That DSN has no path before the project,
  // so the endpoint starts directly with /api.
  EXPECT_EQ(r["path"], "/api/42/envelope/");
  EXPECT_EQ(r["content_type"], "application/x-sentry-envelope");
  EXPECT_NE(r["auth"].get<std::string>().find("sentry_key=0123456789abcdef0123456789abcdef"), std::string::npos);
  const json& env = r["envelope"];
  // One item for the event and one for the attachment, in the order envelope_body writes them. The
  // indexes below rely on this count, hence ASSERT.
  ASSERT_EQ(env["items"].size(), 2u);
  const json& payload = env["items"][0]["payload"];
  EXPECT_EQ(env["header"]["event_id"], payload["event_id"]);
  EXPECT_EQ(payload["release"], "quenzar-hud@1.2.0");
  EXPECT_EQ(payload["environment"], "test-env");
  EXPECT_EQ(payload["level"], "error");
  EXPECT_EQ(payload["message"]["formatted"], "hud process terminated abnormally");
  EXPECT_EQ(payload["tags"]["component"], "hud-native");
  EXPECT_EQ(payload["tags"]["kind"], "unit");
  EXPECT_EQ(payload["extra"]["previous_pid"], 77);
  EXPECT_EQ(payload["fingerprint"], (json{"one-group"}));
  // The record names a file holding the attachment's bytes, so the comparison covers the zero byte
  // as well.
  EXPECT_EQ(read_file(env["items"][1]["file"].get<std::string>()), std::string("a\0b\n", 4));
}

// The tag changes between two captures with no flush in between, so the first event may still be
// queued when it does. Each event must carry the value that was set when it was captured, not the
// one set when it is sent.
TEST_F(ReportService, QueuedEventsKeepTheTagsTheyWereCapturedWith) {
  FakeService service(FakeService::Mode::Service, dir_->path, certs_->cert, certs_->key);
  auto client = make(options(service));
  set_tag("component", "first");
  Event first;
  first.message = "1";
  ASSERT_TRUE(client->capture(first));
  set_tag("component", "second");
  Event second;
  second.message = "2";
  ASSERT_TRUE(client->capture(second));
  ASSERT_TRUE(client->flush(30s));
  auto records = service.wait_records(2);
  ASSERT_EQ(records.size(), 2u);
  // Keyed by message, so the check does not depend on the order in which the two records arrive.
  std::map<std::string, std::string> tag_by_message;
  for (auto& r : records) {
    auto& p = r["envelope"]["items"][0]["payload"];
    tag_by_message[p["message"]["formatted"]] = p["tags"]["component"];
  }
  EXPECT_EQ(tag_by_message["1"], "first");
  EXPECT_EQ(tag_by_message["2"], "second");
}

// Runs three fakes: the service and two proxies, one for each proxy option. The event must reach
// the service by a tunnel through the https proxy while the other proxy stays untouched.
TEST_F(ReportService, HttpsGoesThroughTheConfiguredProxyOnly) {
  FakeService service(FakeService::Mode::Service, dir_->path, certs_->cert, certs_->key);
  FakeService proxy(FakeService::Mode::Proxy, dir_->path);
  FakeService unused_proxy(FakeService::Mode::Proxy, dir_->path);
  auto o = options(service);
  o.https_proxy = proxy.url();
  o.http_proxy = unused_proxy.url();  // the DSN is https: the http proxy must not be used
  auto client = make(o);
  Delivery d = send_one(*client);
  EXPECT_TRUE(d.delivered) << d.error;
  auto tunnels = proxy.wait_records(1);
  ASSERT_EQ(tunnels.size(), 1u);
  // The proxy is asked for a tunnel to the service's own host and port, so TLS runs end to end
  // between client and service.
  EXPECT_EQ(tunnels[0]["connect"], "localhost:" + std::to_string(service.port()));
  EXPECT_EQ(service.wait_records(1).size(), 1u);
  EXPECT_TRUE(unused_proxy.records().empty());
}

// Tries certificate, host name and check setting in combination. The last two rows differ in the
// verify flag alone, so that flag accounts for the different outcome.
TEST_F(ReportService, CertificateCheckRefusesUntrustedServicesUnlessTurnedOff) {
  struct Case {
    const char* name;
    bool self_signed;
    const char* host;
    bool verify;
    bool delivered;
  } cases[] = {
      {"chain to the trusted CA", false, "localhost", true, true},
      {"trusted chain, address in the certificate", false, "127.0.0.1", true, true},
      {"self-signed service", true, "localhost", true, false},
      {"self-signed service, check off", true, "localhost", false, true},
  };
  for (const auto& c : cases) {
    // A fresh service for each row starts with no records, so the empty-records check below speaks
    // for this row alone.
    FakeService service(FakeService::Mode::Service, dir_->path, c.self_signed ? certs_->self_cert : certs_->cert,
                        c.self_signed ? certs_->self_key : certs_->key);
    auto o = options(service, c.host);
    o.verify_certificates = c.verify;
    auto client = make(o);
    Delivery d = send_one(*client);
    EXPECT_EQ(d.delivered, c.delivered) << c.name << ": " << d.error;
    if (!c.delivered) {
      // Status 0 together with no record means the connection was dropped before any request went
      // out: the event did not reach the untrusted service.
      EXPECT_EQ(d.http_status, 0) << c.name;
      EXPECT_TRUE(service.records().empty()) << c.name;
    }
  }
}

// Covers the three calls that could block on a stuck transfer: capture on a full queue, flush, and
// the destruction of the client.
TEST_F(ReportService, ADeadServiceNeverHoldsUpTheCaller) {
  FakeService silent(FakeService::Mode::Hang, dir_->path);
  auto o = options(silent);
  o.connect_timeout = 60s;  // the transfer stays stuck for the whole test
  o.send_timeout = 60s;
  o.queue_limit = 3;
  auto client = make(o);
  ASSERT_TRUE(client->capture(Event{}));
  // Waiting for this record makes sure the first event has left the queue. All three places are
  // then free, so three more captures fit and the fourth is refused; without the wait the count
  // could be off by one.
  ASSERT_EQ(silent.wait_records(1).size(), 1u);  // the transport thread now waits on the silent peer

  // The queue takes its limit, then refuses at once instead of waiting.
  EXPECT_TRUE(client->capture(Event{}));
  EXPECT_TRUE(client->capture(Event{}));
  EXPECT_TRUE(client->capture(Event{}));
  EXPECT_FALSE(client->capture(Event{}));
  // The stuck transfer can't finish, so flush has to give up after its 200 ms and say that not
  // everything was sent.
  EXPECT_FALSE(client->flush(200ms));

  // Ending the client abandons the stuck request instead of sitting out its time limit.
  auto begin = std::chrono::steady_clock::now();
  client.reset();
  // Both time limits are 60 s, so ending within 10 s is possible only if the request is aborted.
  // The margin leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

// The peer listens but never answers. The client must turn that into a failed delivery with an
// error text and status 0, as no HTTP response was received.
TEST_F(ReportService, ConnectTimeLimitEndsAStuckRequest) {
  FakeService silent(FakeService::Mode::Hang, dir_->path);
  auto o = options(silent);
  o.connect_timeout = 300ms;
  auto client = make(o);
  Delivery d = send_one(*client);
  EXPECT_FALSE(d.delivered);
  EXPECT_EQ(d.http_status, 0);
  EXPECT_FALSE(d.error.empty());
}

// Needs no service, hence TEST without the fixture. The text fails at the first step of parse_dsn,
// the search for "://", and create() puts "invalid DSN: " in front of that error.
TEST(ReportClient, RefusesAnInvalidDsn) {
  ClientOptions o;
  o.dsn = "not a dsn";
  auto created = Client::create(o);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().full(), "invalid DSN: no scheme");
}
