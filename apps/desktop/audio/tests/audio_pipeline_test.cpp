// Whole captures against the loopback fake relay, with synthetic capture threads.
#include "apps/desktop/audio/commands.hpp"
#include "apps/desktop/audio/pipeline.hpp"

#include "apps/desktop/audio/tests/pipeline_rig.hpp"
#include "tests/rigs/spawned_program.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>

using namespace quenzar;
using namespace quenzar::audio;
using namespace quenzar::audio::testing;
using namespace std::chrono_literals;
namespace net = boost::asio;
using json = nlohmann::json;

namespace {

struct Capture : ::testing::Test {
  TempDir dir;
  EventLog events;
  net::thread_pool pool{2};
  std::shared_ptr<AudioState> state = std::make_shared<AudioState>();

  ~Capture() override {
    stop();
    pool.join();
  }

  CaptureConfig config(const FakeRelay& relay, const std::string& token = "tok") {
    CaptureConfig c = relay_capture_config(relay, "session-1", dir.path / "rec" / "capture.wav");
    c.auth_token = token;
    c.language = "en";
    return c;
  }
  Status start(CaptureConfig c, std::shared_ptr<AudioServices> services) {
    return start_capture(pool, state, std::move(c), std::move(services));
  }
  void stop() { stop_capture(pool, state); }
  void control(json message) {
    net::co_spawn(pool, audio_send_control(state, std::move(message), pool.get_executor()), net::use_future).get();
  }
};

}  // namespace

TEST_F(Capture, StreamsHelloFramesAndControlThenByeAndSavesTheRecordingBeforeStopped) {
  FakeRelay relay(dir, "normal");
  auto services = make_services(events, dir);
  ASSERT_TRUE(start(config(relay), services).ok());
  ASSERT_TRUE(events.wait_for(R"("kind":"started")"));
  std::this_thread::sleep_for(600ms);
  // Five chunks cut (each sends its levels) whatever the set-up took on a loaded machine.
  auto chunks = [&] {
    return std::ranges::count_if(events.all(),
                                 [](auto& e) { return e.find(R"("kind":"levels")") != std::string::npos; });
  };
  for (int i = 0; i < 200 && chunks() < 5; ++i) std::this_thread::sleep_for(50ms);
  control(json{{"type", "marker"}, {"b", 1}, {"a", {{"z", 1}, {"y", 2}}}});
  std::this_thread::sleep_for(400ms);
  stop();
  ASSERT_TRUE(events.wait_for(R"("kind":"stopped")"));
  ASSERT_TRUE(relay.all_closed()) << "the relay never saw the connection end";

  auto texts = relay.of("text");
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(
      texts.front()["data"],
      R"({"format":{"channel_map":["mic","loopback"],"channels":2,"encoding":"linear16","interleaved":true,)"
      R"("sample_rate":16000},"language":"en","model":null,"session_id":"session-1","speaker_count":null,"type":"hello"})");
  EXPECT_EQ(texts[1]["data"], R"({"a":{"y":2,"z":1},"b":1,"type":"marker"})");
  EXPECT_EQ(texts.back()["data"], R"({"type":"bye"})");

  auto upgrade = relay.of("upgrade").at(0);
  EXPECT_EQ(upgrade["url"], "/v1/stream?channels=2&language=en&diarize=true");
  EXPECT_EQ(upgrade["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(upgrade["headers"]["x-quenzar-session"], "session-1");

  std::string sent;
  auto frames = relay.of("binary");
  ASSERT_GE(frames.size(), 5u);
  for (auto& f : frames) {
    std::string bytes = base64_decode(f["data"]);
    EXPECT_EQ(bytes.size(), 6400u);
    sent += bytes;
  }

  auto notable = events.notable();
  ASSERT_GE(notable.size(), 4u);
  // `started` goes out before the pipeline task runs its set-up.
  EXPECT_EQ(notable[0], R"({"kind":"started"})");
  EXPECT_EQ(notable[1], R"({"kind":"output_route","is_speakers":false})");
  std::string wav = (dir.path / "rec" / "capture.wav").string();
  EXPECT_EQ(notable[notable.size() - 2], audio_event_json(ev::RecordingSaved{wav}));
  EXPECT_EQ(notable.back(), R"({"kind":"stopped","reason":null})");
  // The recording holds exactly what went over the wire (nothing was muted here).
  std::string data = slurp(wav).substr(44);
  EXPECT_EQ(data, sent);

  // The meeting log was written with its header and footer.
  bool found = false;
  for (auto& entry : std::filesystem::directory_iterator(dir.path / "logs")) {
    std::string text = slurp(entry.path());
    found = true;
    EXPECT_EQ(text.rfind("session_id=session-1\nstarted_at=", 0), 0u) << text;
    EXPECT_NE(text.find("] session_config={\"diarize\":true,"), std::string::npos) << text;
    EXPECT_EQ(text.find("tok\""), std::string::npos) << "the token must not be logged";
    EXPECT_NE(text.find("--- session end ---\nended_at="), std::string::npos) << text;
    EXPECT_NE(text.find("] outcome: ok\n"), std::string::npos) << text;
  }
  EXPECT_TRUE(found);
}

// The output route is asked at the start and then by the route timer, each time a whole period
// after the last answer: never before its deadline, and again once it comes.
TEST_F(Capture, TheRouteIsProbedAtTheStartAndThenEveryPeriod) {
  FakeRelay relay(dir, "normal");
  auto services = make_services(events, dir);
  services->limits.route_every = 300ms;
  struct Probes {
    std::mutex mutex;
    std::vector<Clock::time_point> asked, answered;
  };
  auto probes = std::make_shared<Probes>();
  services->probe_route = [probes] {
    std::lock_guard lock(probes->mutex);
    probes->asked.push_back(Clock::now());
    return RouteProbe{std::string("spk.monitor"), OutputRoute::Headphones};
  };
  auto count = [&] {
    std::lock_guard lock(probes->mutex);
    return probes->asked.size();
  };
  ASSERT_TRUE(start(config(relay), services).ok());
  for (auto end = Clock::now() + 20s; count() < 4 && Clock::now() < end;) std::this_thread::sleep_for(20ms);
  stop();
  ASSERT_TRUE(events.wait_for(R"("kind":"stopped")"));
  std::lock_guard lock(probes->mutex);
  ASSERT_GE(probes->asked.size(), 4u) << "the route timer stopped probing";
  for (std::size_t i = 1; i < probes->asked.size(); ++i)
    EXPECT_GE(probes->asked[i] - probes->asked[i - 1], 300ms) << "probe " << i << " came before its deadline";
}

TEST_F(Capture, SecondCaptureDoesNotOverwriteTheFirstRecording) {
  FakeRelay relay(dir, "normal");
  auto services = make_services(events, dir);
  ASSERT_TRUE(start(config(relay), services).ok());
  // Levels go out with each chunk as it is recorded: the first capture has recorded audio.
  ASSERT_TRUE(events.wait_for(R"("kind":"levels")"));
  ASSERT_TRUE(start(config(relay), services).ok());  // replaces the running capture
  std::this_thread::sleep_for(300ms);
  stop();
  ASSERT_TRUE(events.wait_for("capture-2.wav"));
  EXPECT_TRUE(events.wait_for(R"("path":")" + (dir.path / "rec" / "capture.wav").string() + "\""));
  EXPECT_GT(std::filesystem::file_size(dir.path / "rec" / "capture.wav"), 44u);
  EXPECT_EQ(state->generation->load(), 2u);
}

TEST_F(Capture, StartFailuresAnswerErrorsAndLeaveTheSlotEmpty) {
  struct Case {
    const char* name;
    std::string mode;  // fake relay mode, empty: nothing listens
    std::string token;
    std::string error_prefix;
  } cases[] = {
      {"blank token", "normal", "  ", "missing audio auth token"},
      {"token with line break", "normal", "a\r\nX: y", "failed to parse header value"},
      {"refused upgrade", "reject", "tok", "audio service unavailable: "},
      {"nothing listening", "", "tok", "audio service unavailable: "},
      {"upgrade never answered", "stall", "tok", "audio service unavailable: connect timed out after 700ms"},
  };
  for (const auto& c : cases) {
    std::optional<FakeRelay> relay;
    CaptureConfig cfg;
    if (!c.mode.empty()) {
      relay.emplace(dir, c.mode);
      cfg = config(*relay, c.token);
    } else {
      FakeRelay gone(dir, "normal");
      cfg = config(gone, c.token);
    }
    auto services = make_services(events, dir);
    services->limits.connect = 700ms;
    auto t0 = std::chrono::steady_clock::now();
    auto r = start(cfg, services);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().full().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error().full();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.name;
    std::lock_guard lock(state->current_capture->mutex);
    EXPECT_FALSE(state->current_capture->capture.has_value()) << c.name;
  }
  EXPECT_EQ(state->generation->load(), 0u);
  for (auto& e : events.all()) EXPECT_EQ(e.find("started"), std::string::npos);
}

TEST_F(Capture, BlankTokenStillStopsTheRunningCapture) {
  FakeRelay relay(dir, "normal");
  auto services = make_services(events, dir);
  ASSERT_TRUE(start(config(relay), services).ok());
  auto r = start(config(relay, " "), services);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "missing audio auth token");
  EXPECT_TRUE(events.wait_for(R"("kind":"stopped")"));
  std::lock_guard lock(state->current_capture->mutex);
  EXPECT_FALSE(state->current_capture->capture.has_value());
}

TEST(PipelineTurn, StopWinsOverAControlMessageReadyInTheSameTurn) {
  TempDir dir;
  EventLog events;
  FakeRelay relay(dir, "normal");
  auto services = make_services(events, dir);
  net::thread_pool pool(2);
  auto strand = net::any_io_executor(net::make_strand(pool));
  CaptureConfig cfg;
  cfg.server_url = relay.url();
  cfg.auth_token = "t";
  cfg.session_id = "s";
  auto conn =
      net::co_spawn(strand, websocket::connect(strand, build_relay_request(cfg, "t")->upgrade, 2000ms), net::use_future)
          .get();
  ASSERT_TRUE(conn.ok()) << conn.error().full();
  auto [stop_tx, stop_rx] = make_bounded<Unit>(1);
  auto [ctl_tx, ctl_rx] = make_bounded<json>(1);
  auto [tok_tx, tok_rx] = make_watch<std::string>("t");
  ASSERT_TRUE(ctl_tx.send(json{{"type", "late"}}));
  ASSERT_TRUE(stop_tx.send(Unit{}));
  CaptureChannels ch{std::move(stop_rx), std::move(ctl_rx), tok_rx};
  auto r = net::co_spawn(strand, setup_pipeline(*services, cfg, conn.value(), ch, strand), net::use_future).get();
  EXPECT_TRUE(r.ok());
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> texts;
  for (auto& t : relay.of("text")) texts.push_back(t["data"]);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find(R"("type":"hello")"), std::string::npos);
  EXPECT_EQ(texts[1], R"({"type":"bye"})");
  pool.join();
}

TEST_F(Capture, ReconnectsAfterAcceptThenFailAndGivesUpWithBackOff) {
  FakeRelay relay(dir, "drop-after:200");
  auto services = make_services(events, dir);
  services->limits.backoff_unit = 100ms;
  ASSERT_TRUE(start(config(relay), services).ok());
  ASSERT_TRUE(events.wait_for(R"("kind":"stopped")", 20s));
  std::vector<std::string> warnings;
  for (auto& e : events.notable())
    if (e.find(R"("kind":"warning")") != std::string::npos) warnings.push_back(json::parse(e)["message"]);
  // The audio still queued when the capture gave up never reached the relay, and the page is told.
  ASSERT_EQ(warnings.size(), 5u) << ::testing::PrintToString(warnings);
  EXPECT_EQ(warnings.back().rfind("Transcription is missing ", 0), 0u) << warnings.back();
  warnings.pop_back();
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Reconnecting to audio service (attempt 2/3)…", "Reconnected to audio service.",
                          "Reconnecting to audio service (attempt 3/3)…", "Reconnected to audio service."}));
  EXPECT_EQ(events.notable().back(), R"({"kind":"stopped","reason":"max reconnect attempts exceeded"})");
  auto upgrades = relay.of("upgrade");
  ASSERT_EQ(upgrades.size(), 3u);
  // Back-off: 2 units before the second connection, 4 before the third (plus the 200 ms sessions).
  auto t = [&](int i) { return upgrades[i]["t"].get<long long>(); };
  EXPECT_GE(t(1) - t(0), 200 + 200);
  EXPECT_GE(t(2) - t(1), 200 + 400);
  // Every session starts with the same hello.
  for (int conn = 1; conn <= 3; ++conn) {
    auto texts = relay.of("text", conn);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0]["data"], relay.of("text", 1)[0]["data"]);
  }
  // The recording kept running through the reconnections.
  std::string wav = slurp(dir.path / "rec" / "capture.wav");
  std::size_t sent = relay.of("binary").size() * 6400;
  EXPECT_GT(wav.size() - 44, sent);
}

TEST_F(Capture, TokenUpdatedWhileReconnectingReachesTheNextUpgrade) {
  FakeRelay relay(dir, "drop-after:200");
  auto services = make_services(events, dir);
  services->limits.backoff_unit = 400ms;
  ASSERT_TRUE(start(config(relay, "old"), services).ok());
  ASSERT_TRUE(events.wait_for("Reconnecting to audio service (attempt 2/3)"));
  audio_update_token(*state, "   ");  // blank: ignored
  audio_update_token(*state, " new ");
  ASSERT_TRUE(events.wait_for("Reconnected to audio service."));
  stop();
  ASSERT_TRUE(events.wait_for(R"("kind":"stopped")"));
  auto upgrades = relay.of("upgrade");
  ASSERT_GE(upgrades.size(), 2u);
  EXPECT_EQ(upgrades[0]["headers"]["authorization"], "Bearer old");
  // Sent untrimmed; the HTTP server drops the trailing space of a field value.
  EXPECT_EQ(upgrades[1]["headers"]["authorization"], "Bearer  new");
}

TEST_F(Capture, StopIsHonouredDuringReconnectEvenWithAControlMessageWaiting) {
  FakeRelay relay(dir, "drop-after:100");
  auto services = make_services(events, dir);
  services->limits.backoff_unit = 2000ms;  // a long wait: the policy is waiting when we act
  ASSERT_TRUE(start(config(relay), services).ok());
  ASSERT_TRUE(events.wait_for("Reconnecting to audio service"));
  control(json{{"n", 1}});  // fills the control channel's one slot
  auto pending = net::co_spawn(pool, audio_send_control(state, json{{"n", 2}}, pool.get_executor()), net::use_future);
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  stop();
  ASSERT_TRUE(events.wait_for(R"("kind":"stopped","reason":null)", 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(relay.of("upgrade").size(), 1u);
}

TEST_F(Capture, DeadPeerStillLetsStopFinishWithinTheBound) {
  FakeRelay relay(dir, "dead");
  auto services = make_services(events, dir);
  ASSERT_TRUE(start(config(relay), services).ok());
  std::this_thread::sleep_for(500ms);
  auto t0 = std::chrono::steady_clock::now();
  stop();
  ASSERT_TRUE(events.wait_for(R"("kind":"stopped")", 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
}

TEST_F(Capture, ServiceMessagesBecomeEventsAndMeetingLogLines) {
  FakeRelay relay(
      dir, "normal",
      R"([ "{\"kind\":\"interim\",\"text\":\"hi\\nthere\",\"channel\":0,\"confidence\":0.8,\"start_ms\":100}",
                       "{\"kind\":\"bogus\"}" ])");
  auto services = make_services(events, dir);
  ASSERT_TRUE(start(config(relay), services).ok());
  ASSERT_TRUE(events.wait_for(R"("kind":"live")"));
  ASSERT_TRUE(events.wait_for("unknown server message: {\\\"kind\\\":\\\"bogus\\\"}"));
  // The reader queues the meeting-log line before it sends the event, and the loop serves queued
  // lines before frames: a chunk cut after the event means the line is written.
  const std::size_t seen = events.all().size();
  auto chunk_after = [&] {
    auto all = events.all();
    return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end(),
                       [](const std::string& e) { return e.find(R"("kind":"levels")") != std::string::npos; });
  };
  for (int i = 0; i < 200 && !chunk_after(); ++i) std::this_thread::sleep_for(50ms);
  stop();
  ASSERT_TRUE(events.wait_for(R"("kind":"stopped")"));
  for (auto& entry : std::filesystem::directory_iterator(dir.path / "logs")) {
    std::string text = slurp(entry.path());
    EXPECT_NE(text.find("] live: [Some(\"mic:0\")] (Microphone) \"hi\\nthere\" conf=0.80\n"), std::string::npos)
        << text;
  }
}

TEST(RelayTls, VerifiesTheCertificateChainAndTheHostName) {
  TempDir dir;
  auto p = [&](const char* f) { return (dir.path / f).string(); };
  std::string cmd = "cd '" + dir.path.string() +
                    "' && "
                    "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem && "
                    "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr && "
                    "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
                    "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile "
                    "ext.cnf -out server.pem";
  ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0);
  setenv("FAKE_RELAY_TLS_CERT", p("server.pem").c_str(), 1);
  setenv("FAKE_RELAY_TLS_KEY", p("server.key").c_str(), 1);
  FakeRelay relay(dir, "normal");
  unsetenv("FAKE_RELAY_TLS_CERT");
  unsetenv("FAKE_RELAY_TLS_KEY");

  struct Case {
    const char* name;
    std::string host;
    bool trust_test_ca;
    bool connects;
  } cases[] = {
      {"trusted chain, matching name", "localhost", true, true},
      {"trusted chain, other name", "127.0.0.1", true, false},
      {"untrusted chain", "localhost", false, false},
  };
  net::thread_pool pool(1);
  for (const auto& c : cases) {
    if (c.trust_test_ca) {
      setenv("SSL_CERT_FILE", p("ca.pem").c_str(), 1);
      setenv("SSL_CERT_DIR", dir.path.c_str(), 1);
    } else {
      setenv("SSL_CERT_FILE", p("missing.pem").c_str(), 1);
      setenv("SSL_CERT_DIR", p("missing-dir").c_str(), 1);
    }
    CaptureConfig cfg;
    cfg.server_url = "wss://" + c.host + ":" + std::to_string(relay.port()) + "/v1";
    cfg.session_id = "s";
    auto strand = net::any_io_executor(net::make_strand(pool));
    auto r = net::co_spawn(strand, websocket::connect(strand, build_relay_request(cfg, "t")->upgrade, 3000ms),
                           net::use_future)
                 .get();
    EXPECT_EQ(r.ok(), c.connects) << c.name << ": " << (r.ok() ? "connected" : r.error().full());
    if (r.ok()) {
      EXPECT_TRUE(net::co_spawn(strand, websocket::close(*r.value(), 1000ms), net::use_future).get().ok());
    }
  }
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  pool.join();
  EXPECT_EQ(relay.of("upgrade").size(), 1u);
}

// Quiet system audio with the sound server reachable is not a capture fault, also when the 30 s
// check falls while the relay is away and the chunks are only recorded.
TEST_F(Capture, NoSilenceWarningWhenTheCheckFallsInAReconnect) {
  FakeRelay relay(dir, "drop-after:28000");
  ServicesOptions quiet;
  quiet.loop = std::make_shared<std::vector<float>>(1600, 0.0f);
  auto services = make_services(events, dir, quiet);
  services->limits.backoff_unit = 2s;  // the second connection comes 4 s after the drop
  ASSERT_TRUE(start(config(relay), services).ok());
  ASSERT_TRUE(events.wait_for("Reconnecting to audio service (attempt 2/3)", 40s));
  ASSERT_TRUE(events.wait_for("Reconnected to audio service.", 20s));
  stop();
  ASSERT_TRUE(events.wait_for(R"("kind":"stopped")", 10s));
  for (const auto& e : events.notable()) EXPECT_EQ(e.find("loopback_failed"), std::string::npos) << e;
}

namespace {
// The text of a warning event about an undecodable service message, as it appears in the event's JSON.
std::string unknown_message_json(const std::string& raw) {
  return audio_event_json(ev::Warning{"unknown server message: " + raw});
}

std::string meeting_log_text(const TempDir& dir) {
  std::string all;
  for (auto& entry : std::filesystem::directory_iterator(dir.path / "logs")) all += slurp(entry.path());
  return all;
}
}  // namespace

// A number beyond a double, in a field or in a member nobody reads, makes the message undecodable
// like any other malformed one; the reader goes on and later messages still reach the interface.
TEST_F(Capture, OutOfRangeNumbersAreUnknownMessagesAndReadingGoesOn) {
  const std::string levels = R"({"kind":"levels","mic_db":1e999,"loopback_db":0})";
  const std::string ignored = R"({"kind":"warning","message":"x","extra":-1e400})";
  const std::string interim = R"({"kind":"interim","text":"after","channel":0,"confidence":0.5,"start_ms":1})";
  FakeRelay relay(dir, "normal", json::array({levels, ignored, interim}).dump());
  auto services = make_services(events, dir);
  ASSERT_TRUE(start(config(relay), services).ok());
  ASSERT_TRUE(events.wait_for(R"("text":"after")"));
  stop();
  ASSERT_TRUE(events.wait_for(R"("kind":"stopped")"));
  auto all = events.all();
  EXPECT_NE(std::find(all.begin(), all.end(), unknown_message_json(levels)), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), unknown_message_json(ignored)), all.end());
  EXPECT_EQ(all.back(), R"({"kind":"stopped","reason":null})");
}

// No task of a capture may end by an exception that nobody sees. A reader that fails ends its
// session as a read error does (the reconnect policy takes over) and the reason is written down.
TEST_F(Capture, AFailedReaderEndsTheSessionAndSaysWhy) {
  const std::string interim = R"({"kind":"interim","text":"boom","channel":0,"confidence":0.5,"start_ms":1})";
  FakeRelay relay(dir, "normal", json::array({interim}).dump());
  auto services = make_services(events, dir);
  services->emit = [emit = events.emitter()](const AudioEvent& e) {
    if (std::holds_alternative<ev::Live>(e)) throw std::runtime_error("event sink broke");
    emit(e);
  };
  ASSERT_TRUE(start(config(relay), services).ok());
  ASSERT_TRUE(events.wait_for("Reconnecting to audio service (attempt 2/3)", 15s));
  stop();
  ASSERT_TRUE(events.wait_for(R"("kind":"stopped")"));
  EXPECT_NE(meeting_log_text(dir).find("] server: relay reader failed: event sink broke\n"), std::string::npos)
      << meeting_log_text(dir);
}

// The same for the pipeline task itself: the capture still ends with `stopped` and its reason,
// and the slot is free for the next one.
TEST_F(Capture, APipelineEndedByAnExceptionStillStopsAndFreesTheSlot) {
  FakeRelay relay(dir, "normal");
  auto services = make_services(events, dir);
  services->emit = [emit = events.emitter()](const AudioEvent& e) {
    if (std::holds_alternative<ev::OutputRoute>(e)) throw std::runtime_error("event sink broke");
    emit(e);
  };
  ASSERT_TRUE(start(config(relay), services).ok());
  ASSERT_TRUE(events.wait_for(R"("kind":"stopped")", 10s));
  EXPECT_EQ(events.notable().back(), R"({"kind":"stopped","reason":"pipeline failed: event sink broke"})");
  std::lock_guard lock(state->current_capture->mutex);
  EXPECT_FALSE(state->current_capture->capture.has_value());
}

// The relay reads one binary message per chunk; how it was framed is only visible on the wire.
TEST_F(Capture, EachChunkLeavesAsOneWholeFrame) {
  FakeRelay relay(dir, "raw-frames");
  auto services = make_services(events, dir);
  ASSERT_TRUE(start(config(relay), services).ok());
  for (int i = 0; i < 100 && relay.of("frame").size() < 6; ++i) std::this_thread::sleep_for(50ms);
  stop();
  auto frames = relay.of("frame");
  ASSERT_GE(frames.size(), 6u);
  int binary = 0;
  for (const auto& f : frames) {
    if (f["opcode"] == 0x8 || f["opcode"] == 0x9) continue;  // close, ping
    EXPECT_TRUE(f["fin"].get<bool>()) << f.dump();
    EXPECT_NE(f["opcode"], 0) << "a continuation frame: the message was split " << f.dump();
    if (f["opcode"] == 0x2) {
      ++binary;
      EXPECT_EQ(f["len"], 6400) << f.dump();
    }
  }
  EXPECT_GE(binary, 5);
}

namespace {
// The sizes a WAV header claims against the bytes in the file.
struct WavSizes {
  std::uint64_t file = 0, riff = 0, data = 0;
};
WavSizes wav_sizes(const std::filesystem::path& p) {
  const std::string b = slurp(p);
  auto le32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
    return v;
  };
  if (b.size() < 44) return {b.size(), 0, 0};
  return {b.size(), le32(4), le32(40)};
}

// Ends every capture of `state` when it goes: declared after a case's relay and event log, it makes
// sure no capture still talks to them when they go, whatever failed in between.
struct CaptureEnder {
  AudioState& state;
  ~CaptureEnder() { stop_capture_and_wait(state, 10s); }
};

std::size_t chunks_seen(EventLog& events) {
  std::size_t levels = 0;
  for (const auto& e : events.all()) levels += e.find(R"("kind":"levels")") != std::string::npos;
  return levels;
}

bool wait_for_chunks(EventLog& events, std::size_t n, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (chunks_seen(events) >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

// The exit step right after a capture left the slot (stopped, or replaced by a new start): the
// pipelines that are still finishing are waited for, so every recording has its header and every
// meeting log its footer before the process ends, also with a relay that never answers the close
// and with a send stuck on a relay that stopped reading (its own limit is far beyond the exit's).
TEST_F(Capture, ExitWaitsForCapturesThatAreStillFinishing) {
  struct Case {
    const char* name;
    const char* relay;
    bool replace;     // a second start instead of a stop
    bool stuck_send;  // the relay's side stops reading behind a small buffer; the microphone's audio comes
                      // as fast as the capture takes it
  } cases[] = {
      {"stopped, healthy relay", "normal", false, false},
      {"stopped, relay that never answers the close", "dead", false, false},
      {"replaced by a new start", "normal", true, false},
      {"stopped while a send waits on a relay that stopped reading", "normal", false, true},
  };
  for (const auto& c : cases) {
    TempDir case_dir;
    EventLog case_events;
    FakeRelay relay(case_dir, c.relay);
    std::optional<quenzar::test::NodeChild> proxy;
    ServicesOptions options;
    options.realtime = !c.stuck_send;
    auto services = make_services(case_events, case_dir, options);
    auto cfg = config(relay);
    cfg.record_output_path = (case_dir.path / "first.wav").string();
    if (c.stuck_send) {
      // System audio at its own pace: flooding both lanes, the loop would mostly serve the
      // system-audio frames, which come first in its order, and cut chunks slowly.
      services->spawn_loopback = [loop = options.loop](const std::string& id, Sender<CapturedFrame> frames,
                                                       std::optional<std::string>) {
        return play_thread(capture_thread_name("quenzar-loopback-", id), loop, std::move(frames), std::nullopt, true);
      };
      proxy.emplace(std::vector<std::string>{"/usr/bin/python3", QUENZAR_THROTTLE_PROXY, std::to_string(relay.port()),
                                             "100000000", "2000"},
                    QUENZAR_NODE_MODULES);
      cfg.server_url = "ws://127.0.0.1:" + proxy->first_line().substr(5) + "/v1/stream";
      services->limits.send = 60s;  // far beyond the exit's limit
    }
    CaptureEnder ender{*state};
    ASSERT_TRUE(start(cfg, services).ok()) << c.name;
    ASSERT_TRUE(wait_for_chunks(case_events, 10, 20s)) << c.name;
    if (c.stuck_send) {
      // Far more than the relay's side of the connection holds: a write waits on it.
      ASSERT_TRUE(wait_for_chunks(case_events, 300, 20s)) << c.name;
    }
    std::vector<std::filesystem::path> recordings = {case_dir.path / "first.wav"};
    if (c.replace) {
      cfg.record_output_path = (case_dir.path / "second.wav").string();
      ASSERT_TRUE(start(cfg, services).ok()) << c.name;
      recordings.push_back(case_dir.path / "second.wav");
    } else {
      stop();
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop_capture_and_wait(*state, kExitLimit)) << c.name;
    std::printf(
        "%s: the exit step waited %lld ms\n", c.name,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));

    std::size_t stopped = 0;
    for (const auto& e : case_events.notable()) stopped += e.find(R"("kind":"stopped")") != std::string::npos;
    EXPECT_EQ(stopped, recordings.size()) << c.name << ": every capture has ended when the exit step returns";
    EXPECT_GT(wav_sizes(recordings[0]).data, 0u) << c.name;  // a replacing capture may end before its first chunk
    for (const auto& r : recordings) {
      const WavSizes w = wav_sizes(r);
      EXPECT_EQ(w.data, w.file - 44) << c.name << " " << r;
      EXPECT_EQ(w.riff, w.file - 8) << c.name << " " << r;
    }
    std::size_t footers = 0;
    for (auto& entry : std::filesystem::directory_iterator(case_dir.path / "logs"))
      footers += slurp(entry.path()).find("\n--- session end ---\n") != std::string::npos;
    EXPECT_EQ(footers, recordings.size()) << c.name;
  }
}

// Recordings on a disk that fills up: the small-disk rig's 128 KiB tmpfs (skipped without it).
namespace {
using FullDisk = Capture;
using SlowRelay = Capture;

std::optional<std::filesystem::path> small_disk() {
  const char* d = std::getenv("QUENZAR_SMALL_DISK");
  if (d == nullptr) return std::nullopt;
  return std::filesystem::path(d);
}

// Samples per channel as sox reads them from the header, or nothing when sox refuses the file.
std::optional<std::uint64_t> sox_samples(const std::filesystem::path& p) {
  std::FILE* f = ::popen(("sox --i -s '" + p.string() + "' 2>/dev/null").c_str(), "r");
  if (f == nullptr) return std::nullopt;
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  if (::pclose(f) != 0 || !read) return std::nullopt;
  return std::stoull(line);
}
}  // namespace

// Writes that the disk refuses cost their audio and nothing else: the header counts the whole
// frames that reached the file, and once room comes back the next chunk follows the last whole
// frame (a write cut inside a frame leaves nothing behind).
TEST(FullDiskWriter, TheHeaderCountsWhatReachedTheFileInWholeFrames) {
  auto disk = small_disk();
  if (!disk) GTEST_SKIP() << "run by tests/rigs/small-disk";
  const auto filler = *disk / "filler";
  {
    std::ofstream f(filler, std::ios::binary);
    f << std::string(100 * 1024, 'x');  // leaves about 28 KiB
  }
  auto created = create_free_file((*disk / "w.wav").string());
  ASSERT_TRUE(created.ok()) << created.error().full();
  const auto path = created->path;
  auto w = start_wav(std::move(created->file), 2, 16000);
  ASSERT_TRUE(w.ok()) << w.error().full();
  // Chunk i holds the value i in every sample, so a frame made of two chunks would show.
  auto chunk = [](int i) { return std::vector<std::int16_t>(3200, static_cast<std::int16_t>(i)); };
  int refused = 0, i = 1;
  for (; i <= 10; ++i) refused += !write_wav_samples(*w, chunk(i)).ok();
  EXPECT_GT(refused, 0) << "the disk should have filled";
  std::filesystem::remove(filler);
  for (; i <= 14; ++i) EXPECT_TRUE(write_wav_samples(*w, chunk(i)).ok()) << i;
  ASSERT_TRUE(finish_wav(*w).ok());
  EXPECT_EQ(w->data_bytes + w->lost_bytes, 14u * 6400);
  EXPECT_GT(w->lost_bytes, 0u);
  EXPECT_EQ(w->first_loss, std::strerror(ENOSPC));
  w->file.reset();

  const WavSizes sizes = wav_sizes(path);
  EXPECT_EQ(sizes.data, w->data_bytes);
  EXPECT_EQ(sizes.data, sizes.file - 44);
  EXPECT_EQ(sizes.riff, sizes.file - 8);
  EXPECT_EQ(sizes.data % 4, 0u);
  EXPECT_EQ(sox_samples(path), sizes.data / 4);
  const std::string data = slurp(path).substr(44);
  for (std::size_t at = 0; at + 4 <= data.size(); at += 4)
    ASSERT_EQ(data.substr(at, 2), data.substr(at + 2, 2)) << "a frame made of two writes at byte " << at;
  EXPECT_EQ(data.substr(data.size() - 2), std::string("\x0e\x00", 2)) << "the last chunk ends the file";
  std::filesystem::remove(path);
}

// A capture whose recording loses audio tells the page at the first refused write, again when
// writing recovers, and at the end, where the recording is not announced as saved; the meeting
// log has a line for every refused chunk. The file holds what reached it.
TEST_F(FullDisk, ARecordingThatLosesAudioIsReportedAtOnceOnRecoveryAndAtTheEnd) {
  auto disk = small_disk();
  if (!disk) GTEST_SKIP() << "run by tests/rigs/small-disk";
  const auto filler = *disk / "filler";
  std::ofstream(filler, std::ios::binary) << std::string(64 * 1024, 'x');
  FakeRelay relay(dir, "normal");
  auto services = make_services(events, dir);
  auto cfg = config(relay);
  cfg.record_output_path = (*disk / "capture.wav").string();
  const std::string& path = *cfg.record_output_path;
  const std::string refused = audio_event_json(
      ev::Warning{"Recording interrupted: audio could not be written to " + path + " (No space left on device)"});
  ASSERT_TRUE(start(cfg, services).ok());
  ASSERT_TRUE(events.wait_for(refused, 15s)) << "told at the first refused write, not at the stop";
  std::filesystem::remove(filler);
  ASSERT_TRUE(events.wait_for(R"({"kind":"warning","message":"Recording resumed: )", 10s));
  ASSERT_TRUE(wait_for_chunks(events, chunks_seen(events) + 20, 15s));  // fills the disk again
  stop();
  ASSERT_TRUE(events.wait_for(R"("kind":"stopped")"));

  std::vector<std::string> warnings;
  bool saved = false;
  for (const auto& e : events.notable()) {
    saved |= e.find(R"("kind":"recording_saved")") != std::string::npos;
    if (e.find(R"("kind":"warning")") != std::string::npos) warnings.push_back(json::parse(e)["message"]);
  }
  EXPECT_FALSE(saved);
  ASSERT_EQ(warnings.size(), 4u) << ::testing::PrintToString(warnings);
  EXPECT_EQ(audio_event_json(ev::Warning{warnings[0]}), refused);
  EXPECT_EQ(warnings[1].rfind("Recording resumed: ", 0), 0u) << warnings[1];
  EXPECT_NE(warnings[1].find(" s of audio could not be written to " + path + " (No space left on device)"),
            std::string::npos)
      << warnings[1];
  EXPECT_EQ(audio_event_json(ev::Warning{warnings[2]}), refused);
  EXPECT_EQ(warnings[3].rfind("Recording incomplete: ", 0), 0u) << warnings[3];
  EXPECT_NE(warnings[3].find(" could not be written to " + path + " (No space left on device)"), std::string::npos)
      << warnings[3];
  const WavSizes sizes = wav_sizes(path);
  EXPECT_GT(sizes.data, 0u);
  EXPECT_EQ(sizes.data, sizes.file - 44);
  EXPECT_EQ(sox_samples(path), sizes.data / 4);
  const std::string mlog = meeting_log_text(dir);
  EXPECT_GE(quenzar::test::count_of(mlog, "] wav: write error — "), 2u) << mlog;
  EXPECT_NE(mlog.find("] wav: incomplete — "), std::string::npos) << mlog;
}

// A relay that stopped reading its stream answers no ping, while its side of the connection still
// takes in audio for minutes; one that answers keeps its session however often it is pinged.
TEST_F(Capture, AnUnansweredPingEndsTheSession) {
  struct Case {
    const char* relay;
    std::chrono::milliseconds ping_every;
    bool reconnects;
  } cases[] = {
      {"normal", 500ms, false},
      {"dead", 1000ms, true},
  };
  for (const auto& c : cases) {
    TempDir case_dir;
    EventLog case_events;
    FakeRelay relay(case_dir, c.relay);
    auto services = make_services(case_events, case_dir);
    services->limits.ping_every = c.ping_every;
    CaptureEnder ender{*state};
    ASSERT_TRUE(start(config(relay), services).ok()) << c.relay;
    EXPECT_EQ(case_events.wait_for("Reconnecting to audio service", 6 * c.ping_every), c.reconnects) << c.relay;
    // An answering relay is pinged again and again (a loaded machine may take longer for five).
    for (int i = 0; i < 200 && !c.reconnects && relay.of("ping").size() < 5; ++i) std::this_thread::sleep_for(50ms);
    stop();
    ASSERT_TRUE(case_events.wait_for(R"("kind":"stopped")")) << c.relay;
    std::string mlog;
    for (auto& entry : std::filesystem::directory_iterator(case_dir.path / "logs")) mlog += slurp(entry.path());
    EXPECT_EQ(mlog.find("] ws: no pong within 1 s of the ping\n") != std::string::npos, c.reconnects) << mlog;
    if (!c.reconnects) {
      EXPECT_GE(relay.of("ping").size(), 5u);
      for (auto& e : case_events.all()) EXPECT_EQ(e.find("Reconnecting"), std::string::npos) << e;
    }
  }
}

// A relay that reads, but slower than the capture streams (a third of its rate, behind a real
// network's packet size: the netns-session rig; skipped without it), keeps its session: a send
// may wait many seconds for room while the relay still acknowledges what it receives.
TEST_F(SlowRelay, AReadingButSlowRelayKeepsItsSession) {
  if (std::getenv("QUENZAR_NETNS_MTU") == nullptr) GTEST_SKIP() << "run by tests/rigs/netns-session";
  FakeRelay relay(dir, "count");
  quenzar::test::NodeChild proxy({"/usr/bin/python3", QUENZAR_THROTTLE_PROXY, std::to_string(relay.port()), "20000"},
                                 QUENZAR_NODE_MODULES);
  ASSERT_EQ(proxy.first_line().rfind("PORT ", 0), 0u) << proxy.first_line();
  auto services = make_services(events, dir);
  auto cfg = config(relay);
  cfg.server_url = "ws://127.0.0.1:" + proxy.first_line().substr(5) + "/v1/stream";
  ASSERT_TRUE(start(cfg, services).ok());
  const bool reconnected = events.wait_for("Reconnecting to audio service", 45s);
  stop();
  ASSERT_TRUE(events.wait_for(R"("kind":"stopped")"));
  std::size_t bytes = 0;
  for (const auto& f : relay.of("binary")) bytes += f.value("len", 0);
  std::printf("the relay took %zu bytes in 45 s (%.0f per second)\n", bytes, bytes / 45.0);
  EXPECT_FALSE(reconnected);
  EXPECT_GT(bytes, 45u * 20000 * 7 / 10) << "the relay should have been streamed to all along";
  EXPECT_EQ(events.notable().back(), R"({"kind":"stopped","reason":null})");
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Two devices on the wall clock carrying the same noise, so that the recording's channels can be
// lined up against each other.
std::pair<ClockDevice, ClockDevice> clock_devices() {
  auto shared = std::make_shared<std::vector<float>>(noise(16000 * 7, -20.0f, 777));
  ClockDevice mic{shared}, loop{shared};
  loop.epoch = mic.epoch;
  return {mic, loop};
}

}  // namespace

// What a microphone does on its own while system audio goes on: pauses (a suspended source, a change
// of the default input), a thread that is late three times and then catches up with nothing lost,
// a device that fails and is reopened. The lanes hold audio by the moment it was captured, so the
// two channels stay within one frame of each other wherever both carry sound, and the recording is
// as long as the capture: a pause and a failed device's time become silence, a late delivery
// none. A pause longer than the lane's bound is a failed microphone.
TEST_F(Capture, MicrophoneBehavioursKeepTheChannelsInStep) {
  struct Case {
    const char* name;
    std::vector<ClockDevice::Span> pauses, late;
    std::vector<std::chrono::milliseconds> failures;
    std::chrono::seconds length;  // of the capture; a failed microphone is reopened after its back-off
    // Whether the meeting log tells of a pause filled with silence (a failed device's time is
    // silence too, and what is left to fill at its reopened first frame depends on the moment).
    std::optional<bool> pause_filled;
  } cases[] = {
      {"in step", {}, {}, {}, 6s, false},
      {"paused 0.6 s", {{2000ms, 600ms}}, {}, {}, 6s, true},
      {"paused 1.5 s", {{2000ms, 1500ms}}, {}, {}, 7s, true},
      {"paused 2.6 s", {{2000ms, 2600ms}}, {}, {}, 14s, std::nullopt},
      {"late by 300 ms three times", {}, {{1500ms, 300ms}, {2500ms, 300ms}, {3500ms, 300ms}}, {}, 6s, false},
      {"fails and is reopened", {}, {}, {2000ms}, 14s, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir case_dir;
    EventLog case_events;
    FakeRelay relay(case_dir, "count");
    auto [mic, loop] = clock_devices();
    mic.pauses = c.pauses;
    mic.late = c.late;
    mic.failures = c.failures;
    auto services = clock_services(case_events, case_dir, mic, loop);
    auto cfg = config(relay);
    cfg.record_output_path = (case_dir.path / "capture.wav").string();
    CaptureEnder ender{*state};
    ASSERT_TRUE(start(cfg, services).ok()) << c.name;
    std::this_thread::sleep_until(mic.epoch + c.length);
    const double captured = seconds_since(mic.started());
    stop();
    ASSERT_TRUE(case_events.wait_for(R"("kind":"stopped")")) << c.name;

    const auto [ch0, ch1] = wav_channels(*cfg.record_output_path);
    const double recorded = static_cast<double>(ch0.size()) / 16000.0;
    // The offset wherever the microphone carries sound, one second apart, and at the end.
    long worst = 0;
    std::size_t judged = 0;
    for (std::size_t at = 8000; at + 16000 <= ch0.size(); at += 16000) {
      if (const auto lag = channel_lag(ch0, ch1, at, 48000)) {
        worst = std::max(worst, std::abs(*lag));
        ++judged;
      }
    }
    const auto end = channel_lag(ch0, ch1, ch0.size() - 16000, 48000);
    const std::string mlog = meeting_log_text(case_dir);
    std::printf("%s: captured %.2f s, recorded %.2f s, offset at the end %ld samples, at most %ld over %zu seconds\n",
                c.name, captured, recorded, end.value_or(-99999), worst, judged);
    ASSERT_TRUE(end) << c.name << ": the channels should match at the end\n" << mlog;
    EXPECT_LE(std::abs(*end), 320) << c.name << "\n" << mlog;
    EXPECT_LE(worst, 320) << c.name << "\n" << mlog;
    EXPECT_GE(judged, 2u) << c.name;
    EXPECT_NEAR(recorded, captured, 0.3) << c.name;
    EXPECT_EQ(*mic.overrun, 0u) << c.name;
    if (c.pause_filled) {
      EXPECT_EQ(mlog.find("mic: no audio captured for") != std::string::npos, *c.pause_filled) << c.name << "\n"
                                                                                               << mlog;
    }
    EXPECT_FALSE(lane_line(mlog, "mic", "the lane already holds")) << c.name << "\n" << mlog;
    // Silence given to the microphone's lane is hard-muted like any quiet microphone; audio that
    // was only late is never silence.
    if (c.pause_filled == false) {
      EXPECT_EQ(mlog.find("mic: hard-muted"), std::string::npos) << c.name << "\n" << mlog;
    }
  }
}

// A recording whose file no longer stands at its path when the capture ends (its folder removed,
// the file removed or replaced) is not announced as saved: the page and the meeting log are told
// it is lost.
TEST_F(Capture, ARecordingThatNoLongerStandsAtItsPathIsReportedLost) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& file)> act;
  } cases[] = {
      {"folder removed", [](const std::filesystem::path& f) { std::filesystem::remove_all(f.parent_path()); }},
      {"file removed", [](const std::filesystem::path& f) { std::filesystem::remove(f); }},
      {"file replaced",
       [](const std::filesystem::path& f) {
         std::ofstream(f.string() + ".new") << "another file";
         std::filesystem::rename(f.string() + ".new", f);
       }},
  };
  for (const auto& c : cases) {
    TempDir case_dir;
    EventLog case_events;
    FakeRelay relay(case_dir, "count");
    auto services = make_services(case_events, case_dir);
    auto cfg = config(relay);
    cfg.record_output_path = (case_dir.path / "rec" / "capture.wav").string();
    CaptureEnder ender{*state};
    ASSERT_TRUE(start(cfg, services).ok()) << c.name;
    ASSERT_TRUE(wait_for_chunks(case_events, 5, 10s)) << c.name;
    c.act(*cfg.record_output_path);
    ASSERT_TRUE(wait_for_chunks(case_events, 10, 10s)) << c.name;
    stop();
    ASSERT_TRUE(case_events.wait_for(R"("kind":"stopped")")) << c.name;
    const auto told = case_events.notable();
    for (const auto& e : told) EXPECT_EQ(e.find("recording_saved"), std::string::npos) << c.name << ": " << e;
    EXPECT_NE(std::find(told.begin(), told.end(),
                        audio_event_json(ev::Warning{"Recording lost: " + *cfg.record_output_path +
                                                     " no longer exists (it was removed or replaced during the "
                                                     "capture)"})),
              told.end())
        << c.name;
    EXPECT_NE(meeting_log_text(case_dir).find("] wav: lost — the file at " + *cfg.record_output_path +
                                              " is no longer the recording\n"),
              std::string::npos)
        << c.name << "\n"
        << meeting_log_text(case_dir);
  }
}

namespace {
using RelayBehaviours = Capture;

// The seconds of audio that the page was told did not reach the relay, from the warning that says
// so (0 without one).
double reported_not_streamed(const std::vector<std::string>& told) {
  const std::regex said(R"(Transcription is missing ([0-9.]+) s of audio)");
  std::smatch m;
  for (const auto& e : told)
    if (std::regex_search(e, m, said)) return std::stod(m[1]);
  return 0;
}

// The control messages that the page was told did not reach the relay (0 without a warning).
int reported_not_sent(const std::vector<std::string>& told) {
  const std::regex said(R"(Transcription is missing .*?([0-9]+) control messages?:)");
  std::smatch m;
  for (const auto& e : told)
    if (std::regex_search(e, m, said)) return std::stoi(m[1]);
  return 0;
}

// The events the page was told, without levels and without the not-streamed warning.
std::vector<std::string> told_besides_loss(const std::vector<std::string>& told) {
  std::vector<std::string> out;
  for (const auto& e : told)
    if (e.find("Transcription is missing ") == std::string::npos) out.push_back(e);
  return out;
}

// A system-audio signal that tells when each of its 20 ms frames was captured: frame n (counted
// from the device's epoch) carries n mod 2048, times 4, in every sample, which the 16-bit
// encoding's dither (within one step) leaves readable.
constexpr std::int64_t kTimeCodes = 2048;
std::shared_ptr<const std::vector<float>> time_code() {
  auto signal = std::make_shared<std::vector<float>>(kTimeCodes * 320);
  for (std::size_t i = 0; i < signal->size(); ++i) (*signal)[i] = static_cast<float>(i / 320 * 4) / 32767.0f;
  return signal;
}

// How far behind the capture the relay was when each frame reached it, in seconds: the frame's
// first system-audio sample (its time code, as the fake relay records it) against when the relay
// read it. `epoch_ms` is the devices' epoch on the relay's clock. Frames without a time code
// (silence) are left out.
std::vector<double> relay_delays(const FakeRelay& relay, std::int64_t epoch_ms) {
  std::vector<double> out;
  for (const auto& f : relay.of("binary")) {
    if (!f.contains("head") || !f["head"].is_number()) continue;
    const std::int64_t code = std::llround(f["head"].get<double>() / 4.0);
    if (code <= 0) continue;
    const std::int64_t wrap = kTimeCodes * 20;
    const std::int64_t late = ((f["t"].get<std::int64_t>() - epoch_ms - code * 20) % wrap + wrap) % wrap;
    out.push_back(static_cast<double>(late) / 1000.0);
  }
  return out;
}

// The numbers of the markers the relay received over all its connections, in the order it did.
std::vector<int> markers_received(const FakeRelay& relay) {
  std::vector<int> out;
  std::vector<nlohmann::json> texts = relay.of("text");
  std::stable_sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) {
    return a["conn"].template get<int>() < b["conn"].template get<int>();
  });
  for (const auto& t : texts) {
    const auto text = json::parse(t["data"].get<std::string>());
    if (text.value("type", "") == "marker") out.push_back(text["n"].get<int>());
  }
  return out;
}
}  // namespace

// The recording keeps the wall clock's pace whatever the relay does, and the stream accounts for
// what it could not send: the relay receives what was captured less what the page was told is
// missing, and every control message reaches it once and in order or is told missing. A relay
// that reads too slowly costs the oldest audio, so that it is never further behind than the
// backlog's bound and what the sockets on the way hold. Behind a real network's packet size (the
// netns-session rig; skipped without it).
TEST_F(RelayBehaviours, TheRecordingKeepsPaceAndTheStreamAccountsForWhatItLost) {
  if (std::getenv("QUENZAR_NETNS_MTU") == nullptr) GTEST_SKIP() << "run by tests/rigs/netns-session";
  enum class Loss { None, Some, Either };
  enum class Controls { None, Delivered, Reported };
  const std::vector<std::string> nothing;
  const std::string stopped = R"({"kind":"stopped","reason":null})";
  const std::string closed = audio_event_json(ev::Warning{"server closed the WebSocket connection (closing)"});
  const std::vector<std::string> reconnects = {
      closed,
      audio_event_json(ev::Warning{"Reconnecting to audio service (attempt 2/3)…"}),
      audio_event_json(ev::Warning{"Reconnected to audio service."}),
      closed,
      audio_event_json(ev::Warning{"Reconnecting to audio service (attempt 3/3)…"}),
      audio_event_json(ev::Warning{"Reconnected to audio service."}),
      closed};
  const std::vector<std::string> reconnect = {
      audio_event_json(ev::Warning{"Reconnecting to audio service (attempt 2/3)…"}),
      audio_event_json(ev::Warning{"Reconnected to audio service."})};
  struct Case {
    const char* name;
    std::string relay;
    int bytes_per_second;         // through the throttling proxy; 0: straight to the relay
    std::chrono::seconds length;  // until the stop; 0: until the capture ends by itself
    Loss loss;
    std::vector<std::string> between;  // what the page is told between output_route and the recording
    std::string stopped;
    // Five control messages sent this long after the start (none when 0), and what becomes of them.
    std::chrono::milliseconds controls_at = 0ms;
    Controls controls = Controls::None;
    std::chrono::milliseconds ping_every = 0ms;  // when not 0, instead of the usual 30 s
    // When not 0, the backlog's bound instead of the usual 15 s, and the relay falls behind for
    // good: the backlog drops its oldest audio, and the relay is never further behind than the
    // backlog's bound and what the sockets on the way hold.
    std::chrono::seconds falls_behind = 0s;
  } cases[] = {
      {"healthy", "count", 0, 12s, Loss::None, nothing, stopped},
      {"stops reading for 10 s", "count,stop-reading:3000:10000", 0, 25s, Loss::None, nothing, stopped},
      // A backlog of 5 s, which fills within the row.
      {"reads at a third of the stream's rate", "count", 64000 / 3, 40s, Loss::Some, nothing, stopped, 0ms,
       Controls::None, 0ms, 5s},
      {"closes every 2 s", "count,close-every:2000", 0, 0s, Loss::Either, reconnects,
       R"({"kind":"stopped","reason":"max reconnect attempts exceeded"})"},
      // Unanswered pings reset the connection (at 10 s) while the messages wait in this host's
      // socket; the second connection gets them.
      {"stops reading for 10 s, control messages at 6 s, pings every 5 s", "count,stop-reading:3000:10000", 0, 16s,
       Loss::Some, reconnect, stopped, 6000ms, Controls::Delivered, 5000ms},
      // The stop resets the connection while the messages wait in this host's socket; the relay
      // reads again after the capture has ended.
      {"stops reading for 9 s, control messages at 6 s, stopped at 10 s", "count,stop-reading:3000:9000", 0, 10s,
       Loss::Some, nothing, stopped, 6000ms, Controls::Reported},
  };
  for (const auto& c : cases) {
    TempDir case_dir;
    EventLog case_events;
    FakeRelay relay(case_dir, c.relay);
    std::optional<quenzar::test::NodeChild> proxy;
    auto [mic, loop] = clock_devices();
    loop.signal = time_code();
    auto services = clock_services(case_events, case_dir, mic, loop);
    services->limits.backoff_unit = 500ms;
    if (c.ping_every > 0ms) services->limits.ping_every = c.ping_every;
    if (c.falls_behind > 0s) services->limits.backlog = c.falls_behind;
    auto cfg = config(relay);
    cfg.record_output_path = (case_dir.path / "capture.wav").string();
    if (c.bytes_per_second > 0) {
      proxy.emplace(std::vector<std::string>{"/usr/bin/python3", QUENZAR_THROTTLE_PROXY, std::to_string(relay.port()),
                                             std::to_string(c.bytes_per_second)},
                    QUENZAR_NODE_MODULES);
      cfg.server_url = "ws://127.0.0.1:" + proxy->first_line().substr(5) + "/v1/stream";
    }
    const auto epoch_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            (std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - mic.epoch)).time_since_epoch())
            .count();
    CaptureEnder ender{*state};
    ASSERT_TRUE(start(cfg, services).ok()) << c.name;
    if (c.controls_at > 0ms) {
      std::this_thread::sleep_until(mic.epoch + c.controls_at);
      for (int n = 1; n <= 5; ++n) control(json{{"type", "marker"}, {"n", n}});
    }
    double captured = 0;
    if (c.length > 0s) {
      std::this_thread::sleep_until(mic.epoch + c.length);
      captured = seconds_since(mic.started());
      stop();
      ASSERT_TRUE(case_events.wait_for(R"("kind":"stopped")")) << c.name;
    } else {
      ASSERT_TRUE(case_events.wait_for(R"("kind":"stopped")", 60s)) << c.name;
      captured = seconds_since(mic.started());
    }
    ASSERT_TRUE(relay.all_closed(60s)) << c.name << ": the relay never saw the last connection end";
    proxy.reset();

    std::uint64_t relay_bytes = 0;
    for (const auto& f : relay.of("binary")) relay_bytes += f.value("len", 0);
    const double wav = static_cast<double>(wav_sizes(*cfg.record_output_path).data) / 64000.0;
    const double received = static_cast<double>(relay_bytes) / 64000.0;
    const auto told = case_events.notable();
    const double missing = reported_not_streamed(told);
    const std::vector<double> delays = relay_delays(relay, epoch_ms);
    const double most_delay = delays.empty() ? 0.0 : *std::max_element(delays.begin(), delays.end());
    const std::vector<int> markers = markers_received(relay);
    const int markers_missing = reported_not_sent(told);
    std::printf(
        "%s: captured %.1f s, WAV %.1f s, relay %.1f s, reported not streamed %.1f s, device overruns %llu, the relay "
        "at most %.1f s behind, control messages received %zu, reported not sent %d\n",
        c.name, captured, wav, received, missing, static_cast<unsigned long long>(*mic.overrun), most_delay,
        markers.size(), markers_missing);
    const std::string mlog = meeting_log_text(case_dir);
    for (auto at = mlog.find("] stream: "); at != std::string::npos; at = mlog.find("] stream: ", at + 1))
      std::printf("  %s\n", mlog.substr(at + 2, mlog.find('\n', at) - at - 2).c_str());
    EXPECT_NEAR(wav, captured, 0.3) << c.name;
    EXPECT_NEAR(received, captured - missing, 0.3) << c.name;
    EXPECT_EQ(*mic.overrun, 0u) << c.name;
    if (c.loss == Loss::None) {
      EXPECT_EQ(missing, 0.0) << c.name;
    }
    if (c.loss == Loss::Some) {
      EXPECT_GT(missing, 0.0) << c.name;
    }
    // Each control message reached the relay once, in order, or is counted missing (the last ones).
    std::vector<int> expected_markers;
    const int sent = c.controls_at > 0ms ? 5 : 0;
    for (int n = 1; n <= sent - markers_missing; ++n) expected_markers.push_back(n);
    EXPECT_EQ(markers, expected_markers) << c.name;
    if (c.controls == Controls::Delivered || c.controls == Controls::None) {
      EXPECT_EQ(markers_missing, 0) << c.name;
    }
    if (c.controls == Controls::Reported) {
      EXPECT_EQ(markers_missing, 5) << c.name;
    }
    if (c.falls_behind > 0s) {
      EXPECT_NE(mlog.find(fmt::format("] stream: backlog of {} s full", c.falls_behind.count())), std::string::npos)
          << c.name;
      // The backlog's bound, then about two seconds of audio in this host's socket and as much on
      // the relay's side (the proxy's socket), each read at the relay's pace; a second of slack.
      const double pace = static_cast<double>(c.bytes_per_second) / 64000.0;
      EXPECT_LT(most_delay, static_cast<double>(c.falls_behind.count()) + (2.0 + 2.0) / pace + 1.0) << c.name;
    }
    std::vector<std::string> expected = {R"({"kind":"started"})", R"({"kind":"output_route","is_speakers":false})"};
    expected.insert(expected.end(), c.between.begin(), c.between.end());
    expected.push_back(audio_event_json(ev::RecordingSaved{*cfg.record_output_path}));
    expected.push_back(c.stopped);
    EXPECT_EQ(told_besides_loss(told), expected) << c.name;
  }
}

// A program killed mid-capture leaves a recording whose header covers what was written up to its
// last refresh (a few seconds at most), so players read it. The child is this test program.
TEST(KilledCapture, TheRecordingsHeaderCoversTheDataUpToItsLastRefresh) {
  TempDir dir;
  const auto wav = dir.path / "killed.wav";
  quenzar::test::SpawnedProgram child(dir.path, "child",
                                      {"/proc/self/exe", "--gtest_filter=KilledCaptureChild.RecordsUntilKilled"},
                                      {{"QUENZAR_KILLED_CAPTURE_WAV", wav.string()}});
  ASSERT_FALSE(child.line("RECORDING").empty());
  std::this_thread::sleep_for(10s);
  ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
  ASSERT_EQ(child.wait(10s), 128 + SIGKILL);
  const WavSizes sizes = wav_sizes(wav);
  const std::uint64_t written = sizes.file - 44;
  std::printf("after 10 s the file holds %.2f s, its header claims %.2f s\n", written / 64000.0, sizes.data / 64000.0);
  EXPECT_GE(written, 8u * 64000);
  EXPECT_LE(sizes.data, written);
  EXPECT_EQ(sizes.riff, sizes.data + 36);
  constexpr std::uint64_t few_seconds = 5 * 64000;
  EXPECT_GE(sizes.data + few_seconds, written) << "the header should cover everything but the last few seconds";
  EXPECT_EQ(sox_samples(wav), sizes.data / 4);
}

// The child of the test above: a capture that records until the process is killed.
namespace {
using KilledCaptureChild = Capture;
}  // namespace

TEST_F(KilledCaptureChild, RecordsUntilKilled) {
  const char* path = std::getenv("QUENZAR_KILLED_CAPTURE_WAV");
  if (path == nullptr) GTEST_SKIP() << "run by KilledCapture";
  FakeRelay relay(dir, "count");
  auto cfg = config(relay);
  cfg.record_output_path = path;
  ASSERT_TRUE(start(cfg, make_services(events, dir)).ok());
  std::printf("RECORDING\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(60s);
}
