// End-to-end latency of the microphone lane: from starting a player that clicks into the fake
// microphone to the frame carrying the click arriving at a local relay, through the whole
// capture (ALSA, converter, 100 ms chunking, processing, WebSocket). Baseline in the same run:
// the same click read by parec straight from the fake microphone. Run inside the rig:
//   tests/rigs/pulse-session build/apps/desktop/audio/audio_capture_latency_bench
#include "apps/desktop/audio/audio_wiring.hpp"
#include "apps/desktop/audio/commands.hpp"

#include "apps/desktop/audio/tests/audio_fixtures.hpp"
#include "apps/desktop/audio/tests/pulse_fixtures.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

using namespace quenzar::audio;
using namespace std::chrono_literals;
namespace net = boost::asio;

namespace {

std::int64_t mono_ns() { return std::chrono::steady_clock::now().time_since_epoch() / 1ns; }

std::string click_file() {
  char tmpl[] = "/tmp/click.XXXXXX";
  int fd = mkstemp(tmpl);
  std::vector<float> s(48 * 300, 0.0f);
  // 10 ms of 1 kHz: well inside the band the 16 kHz lane keeps.
  for (std::size_t i = 0; i < 480; ++i)
    s[i] = 0.8f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * double(i) / 48000.0));
  if (write(fd, s.data(), s.size() * 4) < 0) std::perror("write");
  close(fd);
  return tmpl;
}

pid_t spawn_args(std::vector<std::string> args, int out_fd = -1, int in_fd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  pid_t pid = -1;
  posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

pid_t play_click(const std::string& file) {
  return spawn_args({"pacat", "--playback", "--device=micfeed", "--format=float32le", "--rate=48000", "--channels=1",
                     "--latency-msec=20", file});
}

// Reads one line from `fd` within `limit`; empty on timeout.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  char c;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

double parec_click_ms(const std::string& file) {
  FILE* in = popen("exec parec --device=fakemic --format=float32le --rate=48000 --channels=1 --latency-msec=10", "r");
  std::vector<float> buf(480);
  const auto warm = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < warm)
    if (fread(buf.data(), 4, buf.size(), in) == 0) break;
  const std::int64_t t0 = mono_ns();
  pid_t p = play_click(file);
  double ms = NAN;
  while (std::isnan(ms) && mono_ns() - t0 < 3'000'000'000) {
    std::size_t n = fread(buf.data(), 4, buf.size(), in);
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i)
      if (std::fabs(buf[i]) > 0.3f) {
        ms = double(mono_ns() - t0) / 1e6;
        break;
      }
  }
  waitpid(p, nullptr, 0);
  pclose(in);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? NAN : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 9;
  int out_pipe[2], in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) return 1;
  setenv("NODE_PATH", QUENZAR_NODE_MODULES, 1);
  pid_t relay = spawn_args({"node", QUENZAR_CLICK_RELAY_JS}, out_pipe[1], in_pipe[0]);
  close(out_pipe[1]);
  close(in_pipe[0]);
  std::string port_line = read_line(out_pipe[0], 5s);
  if (port_line.rfind("PORT ", 0) != 0) {
    std::fprintf(stderr, "relay did not start\n");
    return 1;
  }

  // A null sink only keeps time while something plays into it: a silent player keeps the fake
  // microphone delivering at its full rate between clicks, as a real one would.
  quenzar::audio::testing::TonePlayer keep_running("micfeed", 100.0, 0.0f, 48000, 120.0);
  auto services = program_audio_services([](const AudioEvent&) {}, [] { return std::optional<std::string>(); }, false,
                                         quenzar::audio::testing::blocking_executor());
  net::thread_pool pool{2};
  auto state = std::make_shared<AudioState>();
  CaptureConfig config;
  config.server_url = "ws://127.0.0.1:" + port_line.substr(5) + "/v1/stream";
  config.auth_token = "bench";
  config.session_id = "latency-bench";
  auto started = net::co_spawn(pool, audio_start(state, config, services, pool.get_executor()), net::use_future).get();
  if (!started.ok()) {
    std::fprintf(stderr, "capture did not start: %s\n", started.error().full().c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);

  const std::string click = click_file();
  std::vector<double> ours, baseline;
  for (int i = 0; i < repeats; ++i) {
    while (!read_line(out_pipe[0], 10ms).empty()) {
    }
    const std::int64_t t0 = mono_ns();
    pid_t p = play_click(click);
    std::string line = read_line(out_pipe[0], 3s);
    if (line.rfind("LOUD ", 0) == 0) ours.push_back(double(std::stoll(line.substr(5)) - t0) / 1e6);
    waitpid(p, nullptr, 0);
    std::this_thread::sleep_for(700ms);  // let the processor's gain settle back
    baseline.push_back(parec_click_ms(click));
  }
  unlink(click.c_str());
  net::co_spawn(pool, audio_stop(state, pool.get_executor()), net::use_future).get();
  pool.join();
  close(in_pipe[1]);
  waitpid(relay, nullptr, 0);

  std::printf("click to relay, median of %zu: %.1f ms (parec baseline %.1f ms, ratio %.2f)\n", ours.size(),
              median(ours), median(baseline), median(ours) / median(baseline));
  return 0;
}
