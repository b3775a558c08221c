// Ten minutes of audio through the whole pipeline into the loopback fake relay, as fast as the
// pipeline will take it: chunks per second, and every chunk must arrive. The two devices' frames
// are dated by one sample clock running as fast as they are taken.
#include "apps/desktop/audio/commands.hpp"

#include "apps/desktop/audio/tests/pipeline_rig.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

using namespace quenzar;
using namespace quenzar::audio;
using namespace quenzar::audio::testing;
namespace net = boost::asio;

namespace {

constexpr std::size_t kChunks = 6000;  // 10 minutes of 100 ms chunks

// Two capture threads on one sample clock from a shared epoch: the microphone sends exactly `total`
// samples of `samples` as fast as the channel takes them, system audio follows it frame for frame
// (never ahead, so the lanes cover the same time and every chunk pairs both), then both wait for
// their stop.
struct PairedDevices {
  SpawnMic mic;
  SpawnLoopback loopback;
};

PairedDevices paired_devices(std::shared_ptr<const std::vector<float>> samples, std::size_t total) {
  const auto epoch = std::chrono::steady_clock::now();
  auto mic_sent = std::make_shared<std::atomic<std::int64_t>>(0);
  auto run = [](const std::string& name, auto body) {
    auto [stop_tx, stop_rx] = make_bounded<Unit>(1);
    auto rx = std::make_shared<Receiver<Unit>>(std::move(stop_rx));
    auto h = quenzar::base::start_thread(capture_thread_options(name),
                                         [rx, body = std::move(body)](std::stop_token) mutable { body(*rx); });
    return Result<CaptureThread>(CaptureThread{std::move(stop_tx), std::move(h.value())});
  };
  PairedDevices d;
  d.mic = [=](const std::string& id, Sender<CapturedFrame> frames, Sender<MicEvent> events, std::optional<std::string>,
              MicPath) {
    return run(capture_thread_name("quenzar-mic-", id),
               [=, frames = std::move(frames), events = std::move(events)](Receiver<Unit>& stop) mutable {
                 events.send(MicOpened{MicPath::Alsa});
                 for (std::size_t at = 0; at < total; at += 320) {
                   const auto n = static_cast<std::int64_t>(at / 320);
                   CapturedFrame f{Samples(320), epoch + std::chrono::milliseconds(20) * n};
                   for (std::size_t i = 0; i < 320; ++i) f.samples[i] = (*samples)[(at + i) % samples->size()];
                   if (!frames.send(std::move(f))) return;
                   *mic_sent = n + 1;
                 }
                 stop.recv();
               });
  };
  d.loopback = [=](const std::string& id, Sender<CapturedFrame> frames, std::optional<std::string>) {
    auto far = std::make_shared<std::vector<float>>(tone(16000, -50.0f, 300.0f));
    return run(capture_thread_name("quenzar-loopback-", id),
               [=, frames = std::move(frames)](Receiver<Unit>& stop) mutable {
                 for (std::int64_t n = 0; stop.try_recv().status == RecvStatus::Empty; ++n) {
                   while (*mic_sent <= n) {
                     if (stop.try_recv().status != RecvStatus::Empty || frames.is_closed()) return;
                     std::this_thread::sleep_for(std::chrono::microseconds(200));
                   }
                   CapturedFrame f{Samples(320), epoch + std::chrono::milliseconds(20) * n};
                   for (std::size_t i = 0; i < 320; ++i)
                     f.samples[i] = (*far)[(static_cast<std::size_t>(n) * 320 + i) % far->size()];
                   if (!frames.send(std::move(f))) return;
                 }
               });
  };
  return d;
}

void BM_TenMinutesIntoFakeRelay(benchmark::State& st) {
  for (auto _ : st) {
    TempDir dir;
    EventLog events;
    FakeRelay relay(dir, "count");
    auto services = make_services(events, dir);
    auto voice = std::make_shared<std::vector<float>>(tone(16000, -20.0f, 440.0f));
    auto devices = paired_devices(voice, kChunks * kChunk);
    services->spawn_mic = devices.mic;
    services->spawn_loopback = devices.loopback;
    net::thread_pool pool(2);
    auto state = std::make_shared<AudioState>();
    CaptureConfig c;
    c.server_url = relay.url();
    c.auth_token = "t";
    c.session_id = "bench";
    auto t0 = std::chrono::steady_clock::now();
    auto r = net::co_spawn(pool, audio_start(state, c, services, pool.get_executor()), net::use_future).get();
    if (!r) {
      st.SkipWithError(r.error().full().c_str());
      return;
    }
    std::size_t received = 0;
    auto deadline = t0 + std::chrono::minutes(5);
    while ((received = relay.of("binary").size()) < kChunks && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    net::co_spawn(pool, audio_stop(state, pool.get_executor()), net::use_future).get();
    events.wait_for(R"("kind":"stopped")");
    pool.join();
    st.SetIterationTime(seconds);
    st.counters["chunks"] = static_cast<double>(received);
    st.counters["lost"] = static_cast<double>(kChunks) - static_cast<double>(received);
    st.counters["chunks_per_s"] = static_cast<double>(received) / seconds;
    st.counters["x_realtime"] = static_cast<double>(received) / 10.0 / seconds;
  }
}

}  // namespace

BENCHMARK(BM_TenMinutesIntoFakeRelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
