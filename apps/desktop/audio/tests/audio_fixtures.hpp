#pragma once
// Small helpers shared by the audio tests: temp dirs, signals, speech files made with espeak-ng,
// the pool that stands for the program's blocking pool.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quenzar::audio::testing {

// Where the services' waits on the sound server run, as on the program's blocking pool. It lives
// as long as the process: a wait may still run on it when the test that started it ends.
inline boost::asio::any_io_executor blocking_executor() {
  static auto* pool = new boost::asio::thread_pool(4);
  return pool->get_executor();
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/quenzar-audio-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A sine at `freq` Hz whose level is `db` dBFS (RMS), 16 kHz.
inline std::vector<float> tone(std::size_t n, float db, float freq = 440.0f, std::size_t phase = 0) {
  std::vector<float> out(n);
  const float amp = std::pow(10.0f, db / 20.0f) * std::sqrt(2.0f);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = amp * std::sin(2.0f * 3.14159265f * freq * static_cast<float>(i + phase) / 16000.0f);
  return out;
}

// White-ish noise at `db` dBFS (RMS), deterministic.
inline std::vector<float> noise(std::size_t n, float db, std::uint32_t seed = 12345) {
  std::vector<float> out(n);
  const float amp = std::pow(10.0f, db / 20.0f) * std::sqrt(3.0f);
  for (auto& v : out) {
    seed = seed * 1664525u + 1013904223u;
    v = amp * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  return out;
}

// Mono 16-bit 16 kHz WAV samples as floats (the data chunk after a 44-byte header).
inline std::vector<float> read_wav_mono16(const std::filesystem::path& p) {
  std::string bytes = slurp(p);
  std::vector<float> out;
  auto pos = bytes.find("data");
  if (pos == std::string::npos) return out;
  for (std::size_t i = pos + 8; i + 1 < bytes.size(); i += 2) {
    auto s =
        static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) | static_cast<std::uint8_t>(bytes[i + 1]) << 8);
    out.push_back(static_cast<float>(s) / 32768.0f);
  }
  return out;
}

// Speech at 16 kHz mono, spoken by espeak-ng and converted with sox; empty when the tools fail.
inline std::vector<float> speech(const std::filesystem::path& dir, const std::string& text,
                                 const std::string& voice = "en") {
  auto raw = dir / "speech-raw.wav", out = dir / "speech-16k.wav";
  std::string cmd = "espeak-ng -v " + voice + " -w '" + raw.string() + "' '" + text + "' >/dev/null 2>&1 && sox '" +
                    raw.string() + "' -r 16000 -c 1 -b 16 '" + out.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return read_wav_mono16(out);
}

// The two channels of a 16-bit stereo WAV file, as floats.
inline std::pair<std::vector<float>, std::vector<float>> wav_channels(const std::filesystem::path& p) {
  const std::string bytes = slurp(p);
  std::pair<std::vector<float>, std::vector<float>> out;
  for (std::size_t at = 44; at + 4 <= bytes.size(); at += 4) {
    auto sample = [&](std::size_t i) {
      return static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                          static_cast<std::uint8_t>(bytes[i + 1]) << 8)) /
             32768.0f;
    };
    out.first.push_back(sample(at));
    out.second.push_back(sample(at + 2));
  }
  return out;
}

// How many samples the system-audio channel is behind the microphone's around `at` (both carry
// the same signal by wall clock): the shift of the window of channel 1 that best matches the
// window of channel 0 starting at `at`, searched within `most` samples either way.
inline std::optional<long> channel_lag(const std::vector<float>& mic, const std::vector<float>& loop, std::size_t at,
                                       long most) {
  constexpr std::size_t window = 1600;
  if (at + window > mic.size()) return std::nullopt;
  double best = 0;
  std::optional<long> best_shift;
  double mic_energy = 0;
  for (std::size_t i = 0; i < window; ++i) mic_energy += double(mic[at + i]) * mic[at + i];
  if (mic_energy < 1e-3) return std::nullopt;  // a silent or muted stretch says nothing
  for (long shift = -most; shift <= most; ++shift) {
    const long from = static_cast<long>(at) + shift;
    if (from < 0 || static_cast<std::size_t>(from) + window > loop.size()) continue;
    double dot = 0, energy = 0;
    for (std::size_t i = 0; i < window; ++i) {
      const float l = loop[static_cast<std::size_t>(from) + i];
      dot += double(mic[at + i]) * l;
      energy += double(l) * l;
    }
    if (energy <= 0) continue;
    const double score = dot / std::sqrt(mic_energy * energy);
    if (score > best) {
      best = score;
      best_shift = shift;
    }
  }
  if (best < 0.5) return std::nullopt;
  return best_shift;
}

// Whether a meeting log has a line about `lane` ("mic", "loopback") that contains `what`.
inline bool lane_line(const std::string& log, const std::string& lane, const std::string& what) {
  const std::string mark = "] " + lane + ": ";
  for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
    if (log.substr(at, log.find('\n', at) - at).find(what) != std::string::npos) return true;
  return false;
}

}  // namespace quenzar::audio::testing
