#pragma once
// Helpers for tests that run inside the pulse-session rig: playing a tone into a sink with
// pacat, and running pactl.
#include <algorithm>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
struct TonePlayer {
  pid_t pid = -1;
  std::string file;

  TonePlayer(const std::string& sink, double freq, float amplitude, std::uint32_t rate, double seconds) {
    char tmpl[] = "/tmp/tone.XXXXXX";
    int fd = mkstemp(tmpl);
    file = tmpl;
    std::vector<float> samples(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * freq * double(i) / rate));
    EXPECT_EQ(write(fd, samples.data(), samples.size() * 4), ssize_t(samples.size() * 4));
    close(fd);
    std::vector<std::string> args = {"pacat",
                                     "--playback",
                                     "--device=" + sink,
                                     "--format=float32le",
                                     "--rate=" + std::to_string(rate),
                                     "--channels=1",
                                     "--latency-msec=20",
                                     file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid, "pacat", nullptr, nullptr, argv.data(), environ), 0);
  }
  ~TonePlayer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    unlink(file.c_str());
  }
};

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
