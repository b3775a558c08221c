// A whole capture as the program wires it, on the real devices of the rig's server: a tone played into the fake
// microphone and another played into the default sink reach the relay as the two channels of
// its frames, and the recording holds the same (but for the hard mute's attenuation).
#include "apps/desktop/audio/audio_wiring.hpp"
#include "apps/desktop/audio/commands.hpp"

#include "apps/desktop/audio/tests/pipeline_rig.hpp"
#include "apps/desktop/audio/tests/pulse_fixtures.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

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

// Interleaved 16-bit stereo PCM as sample pairs.
std::vector<std::int16_t> pcm_samples(std::string_view pcm) {
  std::vector<std::int16_t> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[2 * i]) |
                                       (static_cast<std::uint8_t>(pcm[2 * i + 1]) << 8));
  return out;
}

// How the recording's chunks stand to the relay's: the same bytes, except while the microphone is
// hard-muted, when the recording holds the microphone at a tenth (encoded again, with fresh dither:
// within two steps of a tenth of what the relay got, or of nothing when echo cancellation sent it
// silence) and the same system audio (within two steps). Runs of muted chunks are counted.
struct RecordingAgainstRelay {
  std::size_t chunks = 0, muted = 0, muted_runs = 0;
  std::vector<std::string> faults;
};

RecordingAgainstRelay compare_recording(std::string_view wav_data, std::string_view sent) {
  RecordingAgainstRelay r;
  if (wav_data.size() != sent.size()) r.faults.push_back("the recording and the relay hold different lengths");
  bool in_run = false;
  for (std::size_t at = 0; at + 6400 <= std::min(wav_data.size(), sent.size()); at += 6400) {
    ++r.chunks;
    const auto rec = wav_data.substr(at, 6400), wire = sent.substr(at, 6400);
    if (rec == wire) {
      in_run = false;
      continue;
    }
    ++r.muted;
    if (!in_run) ++r.muted_runs;
    in_run = true;
    const auto a = pcm_samples(rec), b = pcm_samples(wire);
    bool wire_mic_silent = true;
    for (std::size_t i = 0; i < b.size(); i += 2) wire_mic_silent = wire_mic_silent && std::abs(b[i]) <= 1;
    for (std::size_t i = 0; i < a.size(); i += 2) {
      const double tenth = wire_mic_silent ? 0.0 : b[i] / 10.0;
      const bool mic_ok = wire_mic_silent ? std::abs(a[i]) <= 3277 + 2 : std::abs(a[i] - tenth) <= 2.0;
      if (!mic_ok || std::abs(a[i + 1] - b[i + 1]) > 2) {
        r.faults.push_back(fmt::format("chunk {} sample {}: recording {} {}, relay {} {}", at / 6400, i / 2, a[i],
                                       a[i + 1], b[i], b[i + 1]));
        break;
      }
    }
  }
  return r;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The microphone and the loudspeakers' tone each reach their own channel, and the recording holds
// what the relay received: the same bytes outside the chunks the meeting log names as hard-muted,
// the microphone within the attenuation there. A microphone much quieter than the loudspeakers
// (it only hears them) is hard-muted.
TEST(RealCapture, MicrophoneAndSystemAudioReachTheRelayOnTheirOwnChannels) {
  struct Case {
    const char* name;
    float mic_amplitude;
    bool muted;
  } cases[] = {{"a microphone as loud as the loudspeakers", 0.3f, false},
               {"a microphone far quieter than the loudspeakers", 0.003f, true}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::EventLog events;
    testing::FakeRelay relay(dir, "normal");
    auto services = program_audio_services(
        events.emitter(), [d = (dir.path / "logs").string()] { return std::optional<std::string>(d); }, false,
        testing::blocking_executor());

    testing::TonePlayer mic_tone("micfeed", 440.0, c.mic_amplitude, 48000, 20.0);
    testing::TonePlayer spk_tone("spk", 660.0, 0.3f, 48000, 20.0);

    net::thread_pool pool{2};
    auto state = std::make_shared<AudioState>();
    auto started = testing::start_capture(
        pool, state, testing::relay_capture_config(relay, "real-capture", dir.path / "capture.wav"), services);
    ASSERT_TRUE(started.ok()) << started.error().full();
    std::this_thread::sleep_for(4s);
    // Devices that open slowly on a loaded machine: wait for the two seconds judged below.
    auto bytes_sent = [&] {
      std::size_t n = 0;
      for (auto& f : relay.of("binary")) n += base64_decode(f["data"]).size();
      return n;
    };
    for (int i = 0; i < 100 && bytes_sent() <= 6400u * 20; ++i) std::this_thread::sleep_for(100ms);
    testing::stop_capture(pool, state);
    ASSERT_TRUE(events.wait_for(R"("kind":"stopped")")) << c.name;
    pool.join();
    ASSERT_TRUE(relay.all_closed()) << c.name << ": the relay never saw the connection end";

    std::string sent;
    for (auto& f : relay.of("binary")) sent += base64_decode(f["data"]);
    ASSERT_GT(sent.size(), 6400u * 20) << c.name << ": fewer than 2 s of audio reached the relay";
    // Judge the last two seconds: start-up (players, converters, gain) is over by then.
    std::string tail = sent.substr(sent.size() - 6400 * 20);
    std::vector<float> mic = channel(tail, 0), loop = channel(tail, 1);
    EXPECT_GT(testing::tone_share(mic, 440.0), 0.6) << c.name;
    EXPECT_LT(testing::tone_share(mic, 660.0), 0.1) << c.name;
    EXPECT_GT(testing::tone_share(loop, 660.0), 0.6) << c.name;
    EXPECT_LT(testing::tone_share(loop, 440.0), 0.1) << c.name;

    std::string mlog;
    for (auto& entry : std::filesystem::directory_iterator(dir.path / "logs")) mlog += testing::slurp(entry.path());
    const std::string wav = testing::slurp(dir.path / "capture.wav");
    ASSERT_GT(wav.size(), 44u) << c.name;
    const RecordingAgainstRelay r = compare_recording(std::string_view(wav).substr(44), sent);
    std::printf("%s: %zu chunks, %zu hard-muted in %zu runs; the meeting log names %zu\n", c.name, r.chunks, r.muted,
                r.muted_runs, count_of(mlog, "] mic: hard-muted "));
    EXPECT_TRUE(r.faults.empty()) << c.name << ": " << (r.faults.empty() ? "" : r.faults.front());
    EXPECT_LE(r.muted_runs, count_of(mlog, "] mic: hard-muted ")) << c.name << "\n" << mlog;
    if (c.muted) {
      EXPECT_GT(r.muted, r.chunks / 2) << c.name << "\n" << mlog;
    }
    for (const char* quiet : {"microphone_failed", "loopback_failed"})
      for (auto& e : events.all()) EXPECT_EQ(e.find(quiet), std::string::npos) << c.name << ": " << e;
  }
}

}  // namespace
}  // namespace quenzar::audio
