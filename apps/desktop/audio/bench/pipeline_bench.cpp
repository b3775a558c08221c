// Ten minutes of a meeting through the whole pipeline into the loopback fake relay. Both devices
// keep the wall clock's pace from one epoch, as real ones do, so the lanes never wait for one that
// runs ahead. Counts what the devices gave against what was recorded and what reached the relay,
// silence the lanes were given apart, and the process's CPU per second of audio; a run that loses
// audio fails (exit status 1). QUENZAR_BENCH_SECONDS shortens the capture for a quick look.
#include "apps/desktop/audio/commands.hpp"

#include "apps/desktop/audio/tests/pipeline_rig.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <boost/asio/thread_pool.hpp>

#include <cstdlib>
#include <regex>

using namespace quenzar;
using namespace quenzar::audio;
using namespace quenzar::audio::testing;
namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kFrame = 320;  // a device's 20 ms frame
bool g_audio_lost = false;

std::chrono::seconds capture_length() {
  const char* s = std::getenv("QUENZAR_BENCH_SECONDS");
  const long n = s ? std::strtol(s, nullptr, 10) : 0;
  return std::chrono::seconds(n > 0 ? n : 600);
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

std::string meeting_log_text(const TempDir& dir) {
  std::string all;
  for (auto& entry : std::filesystem::directory_iterator(dir.path / "logs")) all += slurp(entry.path());
  return all;
}

// Samples of a lane's audio that the meeting log says were left out (time the lane already held).
std::int64_t left_out(const std::string& mlog, const std::string& lane) {
  const std::regex line("\\] " + lane +
                        R"(: [0-9]+ ms of audio for time the lane already holds, left out \(([0-9]+) samples\))");
  std::int64_t n = 0;
  for (std::sregex_iterator it(mlog.begin(), mlog.end(), line), end; it != end; ++it) n += std::stoll((*it)[1]);
  return n;
}

// One lane's account, in samples: what its device gave (from the capture's first moment on), what
// of it the pipeline lost, and the silence the lane was given besides.
struct LaneAccount {
  std::int64_t given = 0, lost = 0, padded = 0;
};

LaneAccount account(const ClockDevice& d, std::int64_t before_capture, std::int64_t recorded, std::int64_t left) {
  LaneAccount a;
  a.given = static_cast<std::int64_t>(*d.delivered) * kFrame - before_capture;
  const std::int64_t kept = a.given - left;  // what reached the lane
  a.lost = static_cast<std::int64_t>(*d.overrun) * kFrame + left + std::max<std::int64_t>(0, kept - recorded);
  a.padded = std::max<std::int64_t>(0, recorded - kept);
  return a;
}

void BM_TenMinutesIntoFakeRelay(benchmark::State& st) {
  const auto length = capture_length();
  for (auto _ : st) {
    TempDir dir;
    EventLog events;
    FakeRelay relay(dir, "count");
    ClockDevice mic{std::make_shared<std::vector<float>>(tone(16000, -20.0f, 440.0f))};
    ClockDevice loop{std::make_shared<std::vector<float>>(tone(16000, -50.0f, 300.0f))};
    loop.epoch = mic.epoch;
    // Both devices go quiet at the end of the capture, so what they gave is settled before the stop.
    mic.pauses = loop.pauses = {{std::chrono::duration_cast<std::chrono::milliseconds>(length), 24h}};
    auto services = clock_services(events, dir, mic, loop);
    net::thread_pool pool(2);
    auto state = std::make_shared<AudioState>();
    const CaptureConfig c = relay_capture_config(relay, "bench", dir.path / "capture.wav");
    const double cpu_before = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = start_capture(pool, state, c, services);
    if (!r) {
      st.SkipWithError(r.error().full().c_str());
      g_audio_lost = true;
      return;
    }
    // Once both devices count as quiet the lanes' last partial chunk is cut (padded with silence);
    // the stop then waits until the relay has every chunk of the capture's time up to the pause, or a
    // minute more.
    std::this_thread::sleep_until(mic.epoch + length + services->limits.lane_quiet + 1s);
    const auto span = length - std::chrono::milliseconds(20) * std::max<std::int64_t>(*mic.first, 0);
    const auto wanted = static_cast<std::size_t>((span + kChunkTime - 1ns) / kChunkTime);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (relay.of("binary").size() < wanted && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(200ms);
    stop_capture(pool, state);
    events.wait_for(R"("kind":"stopped")", 30s);
    pool.join();
    const double cpu = cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    relay.all_closed();

    const auto [ch0, ch1] = wav_channels(*c.record_output_path);
    const auto recorded = static_cast<std::int64_t>(ch0.size());
    const auto relayed = static_cast<std::int64_t>(relay.of("binary").size()) * static_cast<std::int64_t>(kChunk);
    const std::string mlog = meeting_log_text(dir);
    // The capture begins with the microphone's first frame: system audio from before it is not the
    // capture's, and system audio that began after it is preceded by silence.
    const std::int64_t loop_before =
        *mic.first >= 0 && *loop.first >= 0 ? std::max<std::int64_t>(0, *mic.first - *loop.first) * kFrame : 0;
    const LaneAccount m = account(mic, 0, recorded, left_out(mlog, "mic"));
    const LaneAccount l = account(loop, loop_before, recorded, left_out(mlog, "loopback"));
    const std::int64_t relay_lost = std::max<std::int64_t>(0, recorded - relayed);
    const std::int64_t lost = m.lost + l.lost + relay_lost;
    auto secs = [](std::int64_t samples) { return static_cast<double>(samples) / 16000.0; };
    st.SetIterationTime(wall);
    st.counters["given_s"] = secs(m.given);
    st.counters["recorded_s"] = secs(recorded);
    st.counters["relayed_s"] = secs(relayed);
    st.counters["lost_s"] = secs(lost);
    st.counters["mic_padded_s"] = secs(m.padded);
    st.counters["loop_padded_s"] = secs(l.padded);
    st.counters["cpu_ms_per_audio_s"] = cpu * 1000.0 / std::max(secs(m.given), 1.0);
    std::printf(
        "mic: gave %.2f s, lost %.2f s, padded %.2f s; system audio: gave %.2f s (%.2f s before the capture "
        "began), lost %.2f s, padded %.2f s; recorded %.2f s, relayed %.2f s (%.2f s short)\n",
        secs(m.given), secs(m.lost), secs(m.padded), secs(l.given), secs(loop_before), secs(l.lost), secs(l.padded),
        secs(recorded), secs(relayed), secs(relay_lost));
    for (const auto& e : events.notable())
      if (e.find("Transcription is missing") != std::string::npos || e.find("Recording ") != std::string::npos)
        std::printf("told: %s\n", e.c_str());
    if (lost > 0 || m.given <= 0) {
      g_audio_lost = true;
      st.SkipWithError("audio was lost");
    }
  }
}

}  // namespace

BENCHMARK(BM_TenMinutesIntoFakeRelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_audio_lost ? 1 : 0;
}
