// CPU cost of the two capture threads per second of audio, resampling included. Run inside the
// pulse-session rig (not part of the test suite):
//   tests/rigs/pulse-session build/apps/desktop/audio/audio_capture_bench [seconds]
// Baseline, measured in the same run: PulseAudio's own recorder (parec) reading the same two
// sources at 48 kHz for the same time, and the 48 kHz -> 16 kHz converter alone.
#include "apps/desktop/audio/loopback/linux.hpp"
#include "apps/desktop/audio/mic.hpp"
#include "apps/desktop/audio/mic_resampler.hpp"
#include "apps/desktop/audio/tests/pulse_fixtures.hpp"

#include <dirent.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace quenzar::audio;
using namespace std::chrono_literals;

namespace {

// The kernel counts CPU time in clock ticks, so at 100 ticks per second a reading of 250 becomes
// 2.5 s, and nothing finer than one tick shows up.
double ticks_to_s(unsigned long long t) { return double(t) / double(sysconf(_SC_CLK_TCK)); }

// utime + stime of a /proc stat file, in seconds.
double stat_cpu(const std::string& path) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The second field is the thread's name in parentheses and may itself hold spaces or a ')', so
  // fields are counted from the last ')'. A file that can't be read gives empty text and counts as
  // 0 s.
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Skipping ") " leaves field 3, the state letter, as the first token, so i matches the numbering
  // of the stat format: utime is 14 and stime is 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return ticks_to_s(utime + stime);
}

// CPU seconds of this process's threads by name prefix.
std::map<std::string, double> thread_cpu() {
  std::map<std::string, double> out;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    // Threads that share a name are added together. One that ends during the walk leaves its name
    // empty and adds 0.
    out[name] += stat_cpu(base + "/stat");
  }
  closedir(d);
  return out;
}

// The kernel keeps only 15 bytes of a thread name, so callers pass prefixes that fit in them;
// "quenzar-loopbac" is already all 15. No match gives 0.
double sum_prefix(const std::map<std::string, double>& m, const std::string& prefix) {
  double s = 0;
  for (auto& [k, v] : m)
    if (k.rfind(prefix, 0) == 0) s += v;
  return s;
}

pid_t spawn(std::vector<std::string> args) {
  // These pointers lead into the strings of args, which is taken by value and so outlives the
  // posix_spawnp call.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Empties a bounded lane so that its capture thread doesn't end up waiting for room. The 50 ms
// limit lets the loop notice stop even when no frame arrives; a timeout just goes round again.
void drain(Receiver<CapturedFrame>& rx, std::atomic<bool>& stop, std::size_t& samples) {
  while (!stop) {
    auto r = rx.recv_until(std::chrono::steady_clock::now() + 50ms);
    if (r.status == RecvStatus::Value) samples += r.value->samples.size();
    if (r.status == RecvStatus::Closed) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  // The tones are asked to outlast the measured span by 5 s, which covers the 1.5 s of waiting
  // before it starts.
  quenzar::audio::testing::TonePlayer mic_tone("micfeed", 440.0, 0.5f, 48000, seconds + 5);
  quenzar::audio::testing::TonePlayer spk_tone("spk", 660.0, 0.5f, 48000, seconds + 5);
  std::this_thread::sleep_for(500ms);

  auto [mic_tx, mic_rx] = make_bounded<CapturedFrame>(64);
  auto [ev_tx, ev_rx] = make_unbounded<MicEvent>();
  auto [lb_tx, lb_rx] = make_bounded<CapturedFrame>(64);
  auto mic = spawn_mic_capture("benchmark", std::move(mic_tx), std::move(ev_tx), std::nullopt, MicPath::Alsa);
  auto lb = spawn_loopback("benchmark", std::move(lb_tx), std::nullopt);
  if (!mic || !lb) {
    std::fprintf(stderr, "capture did not start\n");
    return 1;
  }
  std::atomic<bool> stop{false};
  std::size_t mic_samples = 0, lb_samples = 0;
  std::thread d1([&] { drain(mic_rx, stop, mic_samples); });
  std::thread d2([&] { drain(lb_rx, stop, lb_samples); });
  std::this_thread::sleep_for(1s);  // past start-up

  pid_t p1 = spawn({"parec", "--device=fakemic", "--format=float32le", "--rate=48000", "--channels=2"});
  pid_t p2 = spawn({"parec", "--device=spk.monitor", "--format=float32le", "--rate=48000", "--channels=2"});
  // Thread counters run from thread start, so this reading is subtracted later to leave out the
  // start-up cost.
  const auto before = thread_cpu();
  const std::size_t mic0 = mic_samples, lb0 = lb_samples;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = thread_cpu();
  // Read while both recorders still exist: once waitpid has reaped them their /proc entries are
  // gone and stat_cpu would return 0. These are totals since each process began.
  const double parec_cpu =
      stat_cpu("/proc/" + std::to_string(p1) + "/stat") + stat_cpu("/proc/" + std::to_string(p2) + "/stat");
  const double mic_audio_s = double(mic_samples - mic0) / 16000.0, lb_audio_s = double(lb_samples - lb0) / 16000.0;
  kill(p1, SIGTERM);
  kill(p2, SIGTERM);
  waitpid(p1, nullptr, 0);
  waitpid(p2, nullptr, 0);

  auto delta = [&](const std::string& prefix) { return sum_prefix(after, prefix) - sum_prefix(before, prefix); };
  // The microphone lane's work is spread over two thread names, so both are counted.
  const double mic_cpu = delta("quenzar-mic-") + delta("quenzar-alsa-in");
  const double lb_cpu = delta("quenzar-loopbac");

  // The converter alone over the same amount of 48 kHz audio, on this thread.
  auto conv = Resampler::create(48000, 960);
  // 960 samples are 20 ms at 48 kHz, so one second takes 50 chunks per lane; 10 seconds for two
  // lanes makes 1000 calls.
  std::vector<float> chunk(960);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = 0.5f * std::sin(0.0576 * double(i));
  timespec t0, t1;
  // This clock counts the calling thread alone, so the capture and drain threads still running
  // don't add to the converter's figure.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  for (int i = 0; i < 50 * seconds * 2; ++i) (void)conv.value().process(chunk);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  const double conv_cpu = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;

  stop = true;
  // The drain threads hold references to the receivers and counters, so they are joined before the
  // receivers are closed.
  d1.join();
  d2.join();
  mic_rx.close();
  lb_rx.close();
  stop_and_join(mic.value());
  stop_and_join(lb.value());

  // Both lanes cover the same stretch of time, so their CPU is summed but their audio averaged:
  // 0.05 s and 0.03 s over 10 s each give 8 ms per second. That matches the baseline, which also
  // sums two recorders.
  const double per_s = (mic_cpu + lb_cpu) / ((mic_audio_s + lb_audio_s) / 2);
  const double base_per_s = parec_cpu / double(seconds);
  std::printf("audio captured: mic %.2f s, system %.2f s over %d s\n", mic_audio_s, lb_audio_s, seconds);
  std::printf("capture threads: mic %.2f ms/s, system audio %.2f ms/s, both %.2f ms per second of audio\n",
              1000 * mic_cpu / mic_audio_s, 1000 * lb_cpu / lb_audio_s, 1000 * per_s);
  std::printf("baseline parec x2 (48 kHz float, no conversion): %.2f ms/s\n", 1000 * base_per_s);
  std::printf("converter alone (2 lanes): %.2f ms/s\n", 1000 * conv_cpu / double(seconds));
  std::printf("ratio capture threads / parec: %.2f\n", base_per_s > 0 ? per_s / base_per_s : NAN);
  return 0;
}
