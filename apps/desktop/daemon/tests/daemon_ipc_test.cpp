// The daemon's IPC against the loopback fake daemon on the fixed ports 8769 and 8779. Runs inside
// fixtures/isolated.sh: a private network, so parallel tests and a real daemon never collide.
#include "apps/desktop/daemon/daemon_state.hpp"
#include "apps/desktop/daemon/health_check.hpp"
#include "apps/desktop/daemon/ipc_protocol.hpp"
#include "apps/desktop/daemon/ipc_sender.hpp"
#include "apps/desktop/daemon/launch.hpp"
#include "apps/desktop/daemon/listener_owner.hpp"

#include "apps/desktop/daemon/tests/fake_daemon.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>

namespace quenzar::daemon {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::FakeDaemon;
using testing::FakeDaemonOptions;
using Kind = DaemonHealthResult::Kind;

constexpr int kFirst = kFirstIpcPort;
constexpr int kSecond = kSecondIpcPort;

class DaemonIpc : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so outside the private network no
  // test touches the fixed ports.
  void SetUp() override { ASSERT_TRUE(testing::isolated()) << "run through fixtures/isolated.sh"; }

  HealthCheckSettings health_settings() const {
    HealthCheckSettings s;
    s.token_path = dir.path / "ipc-token";
    s.ports = {kFirstIpcPort, kSecondIpcPort};
    s.check_peer = [](int fd) { return check_listener_owner(fd); };
    return s;
  }
  // The port is a parameter because the sender talks to one port only, while the health check
  // tries both.
  SenderSettings sender_settings(std::uint16_t port = kFirstIpcPort) const {
    SenderSettings s;
    s.token_path = dir.path / "ipc-token";
    s.port = port;
    s.check_peer = [](int fd) { return check_listener_owner(fd); };
    return s;
  }
  void token(const std::string& text) const { test::write_file(dir.path / "ipc-token", text); }

  // The sender's answer: nothing on success, else its error.
  static net::awaitable<std::optional<core::CommandError>> send_inner(nlohmann::json m, SenderSettings s) {
    // The arguments are taken by value and moved on, so they live in the coroutine's frame and not
    // on the stack of the test that started it.
    auto r = co_await send_to_daemon(std::move(m), std::move(s));
    if (r) co_return std::nullopt;
    co_return r.error();
  }
  std::optional<core::CommandError> send(nlohmann::json m, SenderSettings s) {
    // Runs the coroutine on the pool and blocks the test thread until its answer is there; an
    // exception from the coroutine would be thrown again by get().
    return net::co_spawn(pool, send_inner(std::move(m), std::move(s)), net::use_future).get();
  }

  test::TempDir dir;
  // Declared after the folder, so it is destroyed first: its threads are stopped and joined before
  // the folder goes.
  net::thread_pool pool{2};
};

TEST_F(DaemonIpc, HealthCheckDecidesPerPort) {
  struct Daemon {
    std::string mode;
    int port;
    std::string version = "1.2.0";
  };
  // The token comes last with a default, so only the cases about the token file have to name it;
  // nullopt means there is no file at all.
  struct Case {
    const char* name;
    std::vector<Daemon> daemons;
    DaemonHealthResult want;
    std::optional<std::string> token = "secret";
  };
  // An unusable listener is not the end of the check: with version 2.0.0 on the first port and a
  // match on the second, the result is healthy on 8779. Occupied is the answer when something
  // listens but no port proves healthy, and unreachable, with port 0, when nothing listens. Two
  // pings before the state are accepted and three are not, so the state must come within the first
  // three frames.
  const Case cases[] = {
      {"healthy", {{"healthy", kFirst}}, {Kind::Healthy, 8769}},
      {"an HTTP/1.0 status line", {{"http10", kFirst}}, {Kind::Healthy, 8769}},
      {"two pings before the state", {{"pings:2", kFirst}}, {Kind::Healthy, 8769}},
      {"a ping in the same write as the upgrade answer", {{"early-ping", kFirst}}, {Kind::Healthy, 8769}},
      {"three pings: the state comes fourth", {{"pings:3", kFirst}}, {Kind::Occupied, 8769}},
      {"another version", {{"healthy", kFirst, "1.1.9"}}, {Kind::Occupied, 8769}},
      {"only on the second port", {{"healthy", kSecond}}, {Kind::Healthy, 8779}},
      {"a mismatch first, a match second", {{"healthy", kFirst, "2.0.0"}, {"healthy", kSecond}}, {Kind::Healthy, 8779}},
      {"a state written with blanks", {{"spaced", kFirst}}, {Kind::Occupied, 8769}},
      {"a listener that never answers", {{"mute", kFirst}}, {Kind::Occupied, 8769}},
      {"an answer fed a byte at a time", {{"drip", kFirst}}, {Kind::Occupied, 8769}},
      {"a frame announcing 2^63 bytes", {{"huge-frame", kFirst}}, {Kind::Occupied, 8769}},
      {"a daemon rejecting the token", {{"reject-token", kFirst}}, {Kind::Occupied, 8769}},
      {"only a silent second port", {{"mute", kSecond}}, {Kind::Occupied, 8779}},
      {"nothing listening", {}, {Kind::Unreachable, 0}},
      {"no token file", {{"healthy", kFirst}}, {Kind::Occupied, 8769}, std::nullopt},
      {"a blank token file", {{"healthy", kFirst}}, {Kind::Occupied, 8769}, " \n"},
  };
  for (const auto& c : cases) {
    // Clears what the case before wrote; otherwise the case without a token file would still find
    // one.
    std::filesystem::remove(dir.path / "ipc-token");
    if (c.token) token(*c.token);
    // Held for one case only, so the fake daemons are gone before the next case needs the same
    // ports.
    std::vector<std::unique_ptr<FakeDaemon>> daemons;
    for (const auto& d : c.daemons) {
      auto o = testing::with(d.mode, d.port);
      o.version = d.version;
      o.token = "not the token";
      daemons.push_back(std::make_unique<FakeDaemon>(dir.path, o));
    }
    const auto started = std::chrono::steady_clock::now();
    // The version asked for is the default of the fake daemons, so a case gives a version only to
    // cause a mismatch.
    auto r = check_daemon_health("1.2.0", health_settings());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(describe(r), describe(c.want)) << c.name;
    // Two ports' worth of limits and two probes at most: nothing holds the check longer.
    EXPECT_LT(took, 5s) << c.name;
  }
}

// Compares what the daemon received with the bytes the protocol functions build, so the check
// cannot drift from the texts tested on their own.
TEST_F(DaemonIpc, HealthCheckSendsTheFixedUpgradeAndTheMaskedAuthFrame) {
  // A token that needs escaping and is long enough for the 16-bit length form.
  const std::string secret = "t\"o\\k\x01\xc3\xa9" + std::string(130, 'x');
  // The blank and the newline around the token must be trimmed; sent along, they would make the
  // frame differ from the expected one.
  token(" " + secret + "\n");
  FakeDaemon d(dir.path, "raw", kFirst);
  EXPECT_EQ(check_daemon_health("1.2.0", health_settings()), (DaemonHealthResult{Kind::Healthy, 8769}));
  auto upgrades = d.records("upgrade");
  ASSERT_EQ(upgrades.size(), 1u);
  // The recorded head lacks the blank line that ends a request, so it is put back before
  // comparing.
  EXPECT_EQ(upgrades[0]["head"].get<std::string>() + "\r\n\r\n", health_upgrade_request(8769));
  auto texts = d.records("text");
  ASSERT_EQ(texts.size(), 1u);
  const std::string frame = masked_text_frame(auth_message(secret));
  std::string expected_hex;
  for (unsigned char c : frame) expected_hex += fmt::format("{:02x}", c);
  EXPECT_EQ(texts[0]["hex"], expected_hex);
  // Parsing the received text gives the original token back, which shows that the escaping loses
  // nothing.
  EXPECT_EQ(nlohmann::json::parse(texts[0]["data"].get<std::string>())["token"], secret);
  // The connection ends without a Close of ours.
  EXPECT_TRUE(d.records("close").empty());
}

// The fake daemon would answer as healthy, so only the owner of the listening socket makes the
// difference. The health check reports the port as occupied, and the sender fails with an error
// that names the user id.
TEST_F(DaemonIpc, AListenerOfAnotherUserNeverReceivesTheToken) {
  std::filesystem::permissions(dir.path, std::filesystem::perms::all);  // its record file
  token("secret");
  auto o = testing::with("healthy", kFirst);
  o.as_other_user = true;
  FakeDaemon other(dir.path, o);
  EXPECT_EQ(check_daemon_health("1.2.0", health_settings()), (DaemonHealthResult{Kind::Occupied, 8769}));
  auto err = send(oauth_callback_message("quenzar://auth?code=1"), sender_settings());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, core::CommandErrorKind::Ipc);
  EXPECT_EQ(err->message, "Daemon unreachable: the listener on port 8769 belongs to another user (uid 65534)");
  // Not a byte reached it: no upgrade request, no auth, no URL.
  EXPECT_TRUE(other.records("upgrade").empty());
  // An empty text record covers the sign-in callback as well as the auth message, since both would
  // arrive as text frames.
  EXPECT_TRUE(other.records("text").empty());
}

// Each case expects exactly two text frames, the auth message first, and then one close.
TEST_F(DaemonIpc, SenderDeliversAuthThenTheMessageThenACloseWithoutCode) {
  struct Case {
    const char* name;
    std::string mode;
    std::string token_file;
    nlohmann::json message;
  };
  const std::string long_url = "quenzar://auth/callback?state=" + std::string(10000, 's');
  // The single blank is a token file that trims to nothing. The sender still sends it as an empty
  // token, whereas the health check treats a blank file as a port it cannot prove.
  const Case cases[] = {
      {"sign-in callback", "healthy", "tok\n", oauth_callback_message("quenzar://auth/callback?code=a b&x=\"y\"")},
      {"log-out", "healthy", "tok", logout_message()},
      {"an empty URL and an empty token", "healthy", " ", oauth_callback_message("")},
      {"a long URL in one frame", "raw", "tok", oauth_callback_message(long_url)},
      {"a daemon that never answers the Close", "no-close", "tok", logout_message()},
  };
  for (const auto& c : cases) {
    token(c.token_file);
    FakeDaemon d(dir.path, c.mode, kFirst);
    const auto started = std::chrono::steady_clock::now();
    auto err = send(c.message, sender_settings());
    // The bound matters most for the daemon that never answers the Close: the sender may not wait
    // long for that answer, and the message still counts as delivered.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name;
    EXPECT_FALSE(err) << c.name << ": " << (err ? err->message : "");
    // The close arrives after the send returned; give the daemon a moment to record it.
    for (int i = 0; i < 100 && d.records("close").empty(); ++i) std::this_thread::sleep_for(20ms);
    auto texts = d.records("text");
    ASSERT_EQ(texts.size(), 2u) << c.name;
    const std::string trimmed = c.token_file == " " ? "" : "tok";
    EXPECT_EQ(texts[0]["data"], auth_message(trimmed)) << c.name;
    EXPECT_EQ(texts[1]["data"], daemon_message_text(c.message)) << c.name;
    auto closes = d.records("close");
    // Fatal, because the next check reads the first close record.
    ASSERT_EQ(closes.size(), 1u) << c.name;
    // No status code: the ws server reports 1005, our raw framing an empty payload.
    EXPECT_TRUE(closes[0]["code"].is_null() || closes[0]["code"] == 1005) << c.name << closes[0].dump();
  }
}

TEST_F(DaemonIpc, SenderFailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::optional<std::string> mode;  // a daemon on 8769
    bool token_file;
    std::string prefix;
  };
  // The expected texts are prefixes: for a daemon that is down, the rest of the message is left
  // open, while the missing file and the time-out are spelled out.
  const Case cases[] = {
      {"no token file", "healthy", false, "IPC token unavailable: No such file or directory"},
      {"the daemon is down", std::nullopt, true, "Daemon unreachable: "},
      {"a listener that never answers", "mute", true, "Daemon unreachable: connect timed out after 2s"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir.path / "ipc-token");
    if (c.token_file) token("tok");
    std::unique_ptr<FakeDaemon> d;
    if (c.mode) d = std::make_unique<FakeDaemon>(dir.path, *c.mode, kFirst);
    auto err = send(logout_message(), sender_settings());
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->kind, core::CommandErrorKind::Ipc) << c.name;
    // Searching backwards from position 0 can only match at the start, so this tests for the
    // prefix.
    EXPECT_EQ(err->message.rfind(c.prefix, 0), 0u) << c.name << ": " << err->message;
  }
}

TEST_F(DaemonIpc, SenderUsesThePortTheHealthCheckProved) {
  token("tok");
  FakeDaemon d(dir.path, "healthy", kSecond);
  DaemonState state;
  // No health check has run yet, so the state still holds its initial port. The daemon listens on
  // the second one, and the send fails.
  auto before = send(logout_message(), sender_settings(state.proven_port));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->message.rfind("Daemon unreachable: ", 0), 0u);
  // The healthy answer came from 8779, and the state now remembers that port for the sender.
  EXPECT_EQ(check_and_remember(state, "1.2.0", health_settings()), (DaemonHealthResult{Kind::Healthy, 8779}));
  EXPECT_EQ(state.proven_port, kSecondIpcPort);
  EXPECT_FALSE(send(logout_message(), sender_settings(state.proven_port)));
  // Takes the last record, because the auth messages of the health check and of the sender were
  // recorded before it.
  EXPECT_EQ(d.records("text").back()["data"], R"({"type":"auth:logout"})");
}

TEST_F(DaemonIpc, ProbeOnlyConnects) {
  EXPECT_FALSE(probe_daemon_port(kFirstIpcPort));
  FakeDaemon d(dir.path, "raw", kFirst);
  EXPECT_TRUE(probe_daemon_port(kFirstIpcPort));
  EXPECT_FALSE(probe_daemon_port(kSecondIpcPort));
  // Gives the daemon time to record a request, had one been sent; checked at once, the empty list
  // would prove little.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(d.records("upgrade").empty());
}

}  // namespace
}  // namespace quenzar::daemon
