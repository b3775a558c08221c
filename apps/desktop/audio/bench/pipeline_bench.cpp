// Ten minutes of audio through the whole pipeline into the loopback fake relay, as fast as the
// pipeline will take it: chunks per second, and every chunk must arrive.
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

// A capture thread that sends exactly `total` samples of `samples` as fast as the channel takes
// them, then waits for its stop.
SpawnMic finite_mic(std::shared_ptr<const std::vector<float>> samples, std::size_t total) {
  return
      [=](const std::string& id, Sender<Samples> frames, Sender<MicEvent> events, std::optional<std::string>, MicPath) {
        auto [stop_tx, stop_rx] = make_bounded<Unit>(1);
        auto rx = std::make_shared<Receiver<Unit>>(std::move(stop_rx));
        auto h = quenzar::base::start_thread(
            capture_thread_options(capture_thread_name("quenzar-mic-", id)),
            [=, frames = std::move(frames), events = std::move(events)](std::stop_token) mutable {
              events.send(MicOpened{MicPath::Alsa});
              for (std::size_t at = 0; at < total; at += 320) {
                Samples f(320);
                for (std::size_t i = 0; i < 320; ++i) f[i] = (*samples)[(at + i) % samples->size()];
                if (!frames.send(std::move(f))) return;
              }
              rx->recv();
            });
        return Result<CaptureThread>(CaptureThread{std::move(stop_tx), std::move(h.value())});
      };
}

void BM_TenMinutesIntoFakeRelay(benchmark::State& st) {
  for (auto _ : st) {
    TempDir dir;
    EventLog events;
    FakeRelay relay(dir, "count");
    ServicesOptions o;
    o.realtime = false;
    auto services = make_services(events, dir, o);
    auto voice = std::make_shared<std::vector<float>>(tone(16000, -20.0f, 440.0f));
    services->spawn_mic = finite_mic(voice, kChunks * kChunk);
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
