// CPU per 100 ms chunk of the chunk step with real processing and detection, and its parts.
// Both lanes carry speech (espeak-ng, generated at start) so every stage does its real work.
#include "apps/desktop/audio/chunk_step.hpp"
#include "apps/desktop/audio/mixer.hpp"

#include "apps/desktop/audio/tests/audio_fixtures.hpp"

#include <benchmark/benchmark.h>

#include <cstring>

using namespace quenzar::audio;
using namespace quenzar::audio::testing;

namespace {

struct Signals {
  std::vector<float> mic, far;
};

// Built once, on the first call, then shared by the benchmarks. The spans that cut hands out point
// into these vectors and stay valid because the static object is not modified afterwards.
const Signals& signals() {
  static Signals s = [] {
    TempDir dir;
    auto voice = speech(dir.path, "The quarterly numbers look better than expected, and the launch plan is on track.");
    // Without generated speech, a four-second tone at 16 kHz (64000 samples) stands in. The voice
    // must not be empty, since its size is the divisor in the loop below.
    if (voice.empty()) voice = tone(16000 * 4, -20.0f, 440.0f);
    Signals out;
    out.far = voice;
    out.mic = noise(voice.size(), -60.0f);
    for (std::size_t i = 0; i < voice.size(); ++i) {
      // At 16 samples per millisecond, 960 samples are 60 ms. The size is added before subtracting
      // so the unsigned index cannot wrap below zero: i = 0 reads sample size - 960.
      out.mic[i] += 0.3f * voice[(i + voice.size() - 960) % voice.size()];  // echo 60 ms later
      // Half the recording away, so the near talker says something different from the far end at
      // the same moment.
      out.mic[i] += 0.5f * voice[(i + voice.size() / 2) % voice.size()];    // near-end talker
    }
    return out;
  }();
  return s;
}

// Goes back to the start when less than a whole chunk is left, dropping the short tail. The vector
// must hold at least kChunk samples.
std::span<const float> cut(const std::vector<float>& v, std::size_t& at) {
  if (at + kChunk > v.size()) at = 0;
  auto s = std::span<const float>(v).subspan(at, kChunk);
  at += kChunk;
  return s;
}

// The next chunk of both lanes, the same stretch of each.
struct ChunkPair {
  std::span<const float> mic, far;
};

ChunkPair next_pair(std::size_t& at) {
  // Both lanes are cut from the same offset but only the microphone's cut advances the caller's;
  // as the lanes are equally long, they wrap together.
  std::size_t at_far = at;
  auto mic = cut(signals().mic, at);
  return {mic, cut(signals().far, at_far)};
}

// Each call creates a new processor and detector, so no benchmark inherits what another one's
// audio left in them.
PipelineState make_state() {
  PipelineState s;
  s.processing.processor = std::move(create_audio_processor(true).value());
  s.processing.aec_on = true;
  s.processing.vad = std::move(create_voice_detector().value());
  return s;
}

void BM_ChunkStep(benchmark::State& st) {
  PipelineState s = make_state();
  SessionValues session;
  ChunkEnv env{[](const AudioEvent&) {}, false, {}, true};
  std::size_t at = 0;
  for (auto _ : st) {
    // Filling the lanes is kept out of the measured time. Each iteration gets exactly one chunk
    // per lane, and the state carries over, as in a running capture.
    st.PauseTiming();
    const auto [mic, far] = next_pair(at);
    s.lanes.mic_samples.assign(mic.begin(), mic.end());
    s.lanes.loopback_samples.assign(far.begin(), far.end());
    st.ResumeTiming();
    auto c = prepare_chunk(s, session, env);
    finish_chunk(s, c);
    benchmark::DoNotOptimize(c.wire.data());
  }
}

void BM_Processor(benchmark::State& st) {
  auto p = create_audio_processor(true).value();
  std::size_t at = 0;
  for (auto _ : st) {
    const auto [m, f] = next_pair(at);
    // The processor gets writable pointers, and the shared signals must stay unchanged, so it
    // works on copies. BM_BaselineCopyAndLevels makes the same copies, which shows their share of
    // the cost.
    std::vector<float> mic(m.begin(), m.end()), far(f.begin(), f.end());
    // kChunk has to be a multiple of kProcessorFrame, or the last frame would read past the end.
    // The far end goes first, as the reference for the echo in the microphone frame.
    for (std::size_t i = 0; i < kChunk; i += kProcessorFrame) {
      if (!process_render_frame(p, far.data() + i).ok() || !process_capture_frame(p, mic.data() + i).ok()) {
        st.SkipWithError("the audio processor failed");
        return;
      }
    }
    benchmark::DoNotOptimize(mic.data());
  }
}

void BM_Detector(benchmark::State& st) {
  auto d = create_voice_detector().value();
  std::size_t at = 0;
  for (auto _ : st) {
    auto m = cut(signals().mic, at);
    auto r = vad_push(d, m.data(), m.size());
    benchmark::DoNotOptimize(r);
  }
}

void BM_DetectorOneRun(benchmark::State& st) {
  auto d = create_voice_detector().value();
  std::size_t at = 0;
  for (auto _ : st) {
    // Advances by kVadChunk, not kChunk: this times a single score, while BM_Detector times a
    // whole chunk's worth.
    if (at + kVadChunk > signals().mic.size()) at = 0;
    auto r = vad_score(d, signals().mic.data() + at);
    at += kVadChunk;
    benchmark::DoNotOptimize(r);
  }
}

void BM_EchoMeter(benchmark::State& st) {
  EchoMeter m;
  std::size_t at = 0;
  for (auto _ : st) {
    const auto [mic, far] = next_pair(at);
    push_chunk(m, mic, far);
  }
}

void BM_Encoding(benchmark::State& st) {
  std::size_t at = 0;
  for (auto _ : st) {
    const auto [mic, far] = next_pair(at);
    auto bytes = to_le_bytes(encode_linear16(interleave_lanes(mic, far)));
    benchmark::DoNotOptimize(bytes.data());
  }
}

// Baseline: copying both lanes of a chunk and taking their levels.
void BM_BaselineCopyAndLevels(benchmark::State& st) {
  std::size_t at = 0;
  for (auto _ : st) {
    const auto [m, f] = next_pair(at);
    std::vector<float> mic(m.begin(), m.end()), far(f.begin(), f.end());
    benchmark::DoNotOptimize(level_db(mic) + level_db(far));
  }
}

}  // namespace

// Except in BM_DetectorOneRun, an iteration is one 100 ms chunk, so 1000 microseconds of CPU time
// mean one percent of a core in real time.
BENCHMARK(BM_ChunkStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Processor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Detector)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DetectorOneRun)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoMeter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encoding)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BaselineCopyAndLevels)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
