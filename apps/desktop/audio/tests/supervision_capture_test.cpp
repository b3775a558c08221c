// A whole capture as the program wires it, on the real devices of the rig's server: a tone played into the fake
// microphone and another played into the default sink reach the relay as the two channels of
// its frames, and the recording holds the same.
#include "apps/desktop/audio/audio_wiring.hpp"
#include "apps/desktop/audio/commands.hpp"

#include "apps/desktop/audio/tests/pipeline_rig.hpp"
#include "apps/desktop/audio/tests/pulse_fixtures.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace quenzar::audio {
namespace {

using testing::base64_decode;

using namespace std::chrono_literals;
namespace net = boost::asio;

// Channel `ch` of interleaved 16-bit stereo PCM, as floats.
std::vector<float> channel(const std::string& pcm, int ch) {
  std::vector<float> out;
  for (std::size_t i = static_cast<std::size_t>(ch) * 2; i + 1 < pcm.size(); i += 4) {
    std::int16_t v =
        static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[i]) | (static_cast<std::uint8_t>(pcm[i + 1]) << 8));
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

TEST(RealCapture, MicrophoneAndSystemAudioReachTheRelayOnTheirOwnChannels) {
  testing::TempDir dir;
  testing::EventLog events;
  testing::FakeRelay relay(dir, "normal");
  auto services = program_audio_services(
      events.emitter(), [] { return std::optional<std::string>(); }, false, testing::blocking_executor());

  testing::TonePlayer mic_tone("micfeed", 440.0, 0.3f, 48000, 20.0);
  testing::TonePlayer spk_tone("spk", 660.0, 0.3f, 48000, 20.0);

  net::thread_pool pool{2};
  auto state = std::make_shared<AudioState>();
  CaptureConfig config;
  config.server_url = relay.url();
  config.auth_token = "tok";
  config.session_id = "real-capture";
  config.record_output_path = (dir.path / "capture.wav").string();
  auto started = net::co_spawn(pool, audio_start(state, config, services, pool.get_executor()), net::use_future).get();
  ASSERT_TRUE(started.ok()) << started.error().full();
  std::this_thread::sleep_for(4s);
  // Devices that open slowly on a loaded machine: wait for the two seconds judged below.
  auto bytes_sent = [&] {
    std::size_t n = 0;
    for (auto& f : relay.of("binary")) n += base64_decode(f["data"]).size();
    return n;
  };
  for (int i = 0; i < 100 && bytes_sent() <= 6400u * 20; ++i) std::this_thread::sleep_for(100ms);
  net::co_spawn(pool, audio_stop(state, pool.get_executor()), net::use_future).get();
  ASSERT_TRUE(events.wait_for(R"("kind":"stopped")"));
  pool.join();
  ASSERT_TRUE(relay.all_closed()) << "the relay never saw the connection end";

  std::string sent;
  for (auto& f : relay.of("binary")) sent += base64_decode(f["data"]);
  ASSERT_GT(sent.size(), 6400u * 20) << "fewer than 2 s of audio reached the relay";
  // Judge the last two seconds: start-up (players, converters, gain) is over by then.
  std::string tail = sent.substr(sent.size() - 6400 * 20);
  std::vector<float> mic = channel(tail, 0), loop = channel(tail, 1);
  EXPECT_GT(testing::tone_share(mic, 440.0), 0.6);
  EXPECT_LT(testing::tone_share(mic, 660.0), 0.1);
  EXPECT_GT(testing::tone_share(loop, 660.0), 0.6);
  EXPECT_LT(testing::tone_share(loop, 440.0), 0.1);

  // The recording holds the same two channels (nothing was muted).
  std::string wav = testing::slurp(dir.path / "capture.wav");
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(44), sent);
  for (const char* quiet : {"microphone_failed", "loopback_failed"})
    for (auto& e : events.all()) EXPECT_EQ(e.find(quiet), std::string::npos) << e;
}

}  // namespace
}  // namespace quenzar::audio
