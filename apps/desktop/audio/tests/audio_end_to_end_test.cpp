// A whole capture as the program runs it: real microphone and system-audio threads on a private
// PulseAudio server (run inside the pulse-session rig), the real route probe and supervision,
// speech played into the fake microphone, streaming into the loopback fake relay.
#include "apps/desktop/audio/audio_wiring.hpp"
#include "apps/desktop/audio/commands.hpp"

#include <boost/asio/thread_pool.hpp>

#include "apps/desktop/audio/tests/pipeline_rig.hpp"

#include <gtest/gtest.h>

using namespace quenzar::audio;
using namespace quenzar::audio::testing;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Peak of one channel of an interleaved 16-bit frame.
int peak(const std::string& frame, int channel) {
  int m = 0;
  for (std::size_t i = static_cast<std::size_t>(channel) * 2; i + 1 < frame.size(); i += 4) {
    auto v =
        static_cast<std::int16_t>(static_cast<std::uint8_t>(frame[i]) | static_cast<std::uint8_t>(frame[i + 1]) << 8);
    m = std::max(m, std::abs(static_cast<int>(v)));
  }
  return m;
}

}  // namespace

TEST(EndToEnd, SpeechOnTheMicrophoneReachesTheRelayAndTheRecording) {
  ASSERT_NE(std::getenv("QUENZAR_PULSE_SESSION_DIR"), nullptr) << "run inside tests/rigs/pulse-session";
  TempDir dir;
  auto voice_file = dir.path / "voice.wav";
  ASSERT_EQ(
      std::system(("espeak-ng -w '" + voice_file.string() +
                   "' 'Good morning everyone, the launch plan is on track and the numbers look fine.' >/dev/null 2>&1")
                      .c_str()),
      0);
  FakeRelay relay(dir, "normal");
  EventLog events;
  auto services = program_audio_services(
      events.emitter(), [d = (dir.path / "logs").string()] { return std::optional<std::string>(d); }, false,
      quenzar::audio::testing::blocking_executor());
  auto state = std::make_shared<AudioState>();
  boost::asio::thread_pool pool(2);
  const CaptureConfig c = relay_capture_config(relay, "e2e-session", dir.path / "capture.wav");
  auto r = start_capture(pool, state, c, services);
  ASSERT_TRUE(r.ok()) << r.error().full();
  ASSERT_TRUE(events.wait_for(R"("kind":"started")"));
  std::this_thread::sleep_for(500ms);
  // The detector's verdict reaches the meeting log in the five-second snapshot lines and in the
  // lines that mark the start of speech. The log is written out as the capture ends, so there is
  // nothing to wait for meanwhile: two phrases (about nine seconds) give at least one snapshot
  // during speech and a start of speech in each.
  auto meeting_log = [&] {
    std::string text;
    for (auto& e : std::filesystem::directory_iterator(dir.path / "logs")) text = slurp(e.path());
    return text;
  };
  for (int round = 0; round < 2; ++round)
    ASSERT_EQ(std::system(("paplay --device=micfeed '" + voice_file.string() + "'").c_str()), 0);
  std::this_thread::sleep_for(500ms);
  stop_capture(pool, state);
  ASSERT_TRUE(events.wait_for(R"("kind":"stopped","reason":null)", 15s)) << events.all().size();
  ASSERT_TRUE(relay.all_closed()) << "the relay never saw the connection end";

  auto frames = relay.of("binary");
  ASSERT_GT(frames.size(), 20u);
  int loudest_mic = 0;
  std::string sent;
  for (auto& f : frames) {
    std::string bytes = base64_decode(f["data"]);
    ASSERT_EQ(bytes.size(), 6400u);
    loudest_mic = std::max(loudest_mic, peak(bytes, 0));
    sent += bytes;
  }
  EXPECT_GT(loudest_mic, 1000) << "the spoken words should be on channel 0";
  EXPECT_TRUE(events.wait_for(R"("kind":"recording_saved")", 1s));
  EXPECT_EQ(slurp(dir.path / "capture.wav").substr(44), sent);
  EXPECT_TRUE(events.wait_for(R"("kind":"output_route","is_speakers":false)", 1s));

  std::string log = meeting_log();
  EXPECT_NE(log.find("] mic: path=alsa\n"), std::string::npos) << log;
  EXPECT_NE(log.find("vad=true"), std::string::npos) << "the detector should have heard speech\n" << log;
}
