#pragma once
// Helpers for tests that run inside the pulse-session rig: playing a tone or any signal into a
// sink with pacat, and running pactl.
#include <algorithm>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

extern char** environ;

namespace quenzar::audio::testing {

inline void pactl(const std::string& args) {
  std::string cmd = "pactl " + args + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Plays a sine tone (mono float at `rate`) into `sink` for `seconds`; stopped on destruction.
// The tone's player keeps two seconds queued in the server, so a player that the machine's load
// holds back for a while cannot leave gaps in the tone: the tests measure the capture, not the
// player. A second, silent player asks the sink for a 20 ms latency, as a player of its own
// would; without it the sink would deliver in bursts of up to a second while the big queue is
// its only stream. Its own underruns add silence to silence.
struct TonePlayer {
  pid_t pid = -1;
  pid_t pin_pid = -1;
  std::string file;

  TonePlayer(const std::string& sink, double freq, float amplitude, std::uint32_t rate, double seconds)
      : TonePlayer(sink, sine(freq, amplitude, rate, seconds), rate) {}
  // Any signal, mono float at `rate`.
  TonePlayer(const std::string& sink, const std::vector<float>& samples, std::uint32_t rate) {
    char tmpl[] = "/tmp/tone.XXXXXX";
    int fd = mkstemp(tmpl);
    file = tmpl;
    EXPECT_EQ(write(fd, samples.data(), samples.size() * 4), ssize_t(samples.size() * 4));
    close(fd);
    pin_pid = play(sink, rate, 20, "/dev/zero");
    // The sink takes the latency of the streams it has when one arrives: the pin goes first.
    EXPECT_TRUE(stream_of(pin_pid)) << "the silent player's stream never reached the server";
    pid = play(sink, rate, 2000, file);
  }
  ~TonePlayer() {
    for (pid_t p : {pid, pin_pid}) {
      if (p <= 0) continue;
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    unlink(file.c_str());
  }

 private:
  static std::vector<float> sine(double freq, float amplitude, std::uint32_t rate, double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * freq * double(i) / rate));
    return samples;
  }
  static pid_t play(const std::string& sink, std::uint32_t rate, int latency_ms, const std::string& source) {
    std::vector<std::string> args = {"pacat",
                                     "--playback",
                                     "--device=" + sink,
                                     "--format=float32le",
                                     "--rate=" + std::to_string(rate),
                                     "--channels=1",
                                     "--latency-msec=" + std::to_string(latency_ms),
                                     source};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    EXPECT_EQ(posix_spawnp(&child, "pacat", nullptr, nullptr, argv.data(), environ), 0);
    return child;
  }
  // True once the server lists a playback stream of process `player` (within 10 s).
  static bool stream_of(pid_t player) {
    const std::string mark = "application.process.id = \"" + std::to_string(player) + "\"";
    for (int i = 0; i < 500; ++i) {
      if (FILE* out = popen("pactl list sink-inputs 2>/dev/null", "r")) {
        std::string text;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
        pclose(out);
        if (text.find(mark) != std::string::npos) return true;
      }
      usleep(20000);
    }
    return false;
  }
};

// A frame as a test received it: when it says it was captured, its length, when it arrived.
struct DatedFrame {
  std::chrono::steady_clock::time_point captured_at;
  std::size_t samples = 0;
  std::chrono::steady_clock::time_point arrived;
};

// The widest step, either way, between where a frame (at 16 kHz) ends by its own capture time and
// where the next one says it begins; frames that follow on without a loss step by less than a
// reading's jitter. Also fails `before_arrival` when a frame claims a capture time after it arrived.
inline std::chrono::microseconds widest_step(const std::vector<DatedFrame>& frames, bool& before_arrival) {
  std::chrono::microseconds widest{0};
  before_arrival = true;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    before_arrival = before_arrival && frames[i].captured_at <= frames[i].arrived;
    if (i == 0) continue;
    const auto end = frames[i - 1].captured_at + std::chrono::microseconds(frames[i - 1].samples * 1000000 / 16000);
    widest = std::max(
        widest, std::chrono::abs(std::chrono::duration_cast<std::chrono::microseconds>(frames[i].captured_at - end)));
  }
  return widest;
}

// The kernel names of this process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    out.push_back(name);
  }
  return out;
}

inline double rms(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return v.empty() ? 0.0 : std::sqrt(s / double(v.size()));
}

// The share of the signal's power at `freq`, the median over 100 ms blocks: a block the player
// left short (an underrun on a loaded machine) does not outvote the rest, while a wrong rate or a
// distorted tone lowers every block.
inline double tone_share(const std::vector<float>& v, double freq, double rate = 16000.0) {
  const std::size_t block = static_cast<std::size_t>(rate / 10);
  std::vector<double> shares;
  for (std::size_t start = 0; start + block <= v.size(); start += block) {
    double re = 0, im = 0, power = 0;
    for (std::size_t i = 0; i < block; ++i) {
      const double x = v[start + i], w = 2 * std::numbers::pi * freq * double(i) / rate;
      re += x * std::cos(w);
      im -= x * std::sin(w);
      power += x * x;
    }
    const double amp = 2 * std::sqrt(re * re + im * im) / double(block);
    shares.push_back(power > 0 ? (amp * amp / 2) / (power / double(block)) : 0.0);
  }
  if (shares.empty()) return 0.0;
  std::nth_element(shares.begin(), shares.begin() + shares.size() / 2, shares.end());
  return shares[shares.size() / 2];
}

}  // namespace quenzar::audio::testing
