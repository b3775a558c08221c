// Real processing on speech made with espeak-ng at test time.
#include "apps/desktop/audio/echo_meter.hpp"
#include "apps/desktop/audio/mixer.hpp"
#include "apps/desktop/audio/pipeline_state.hpp"
#include "apps/desktop/audio/processor.hpp"
#include "apps/desktop/audio/voice_detector.hpp"

#include "apps/desktop/audio/tests/audio_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace quenzar::audio;
using namespace quenzar::audio::testing;

namespace {

// Exercises voice detection, echo cancellation and echo metering on synthesized speech, noise,
// tones and silence at 16 kHz. For the echo tests, room() derives the microphone signal from the
// far end with a known delay and gain, so the measured lag and level can be checked against the
// true ones. Detectors, processors and meters carry state between chunks, so separate signals get
// separate instances. Two further tests cover where the model file is looked up and what happens
// when it is missing.
const char* kText =
    "The quarterly numbers look better than expected. We should talk about the launch plan next week, "
    "and make sure every team knows what is expected of them.";

// Passes on what speech() returns without checking it; the callers assert more than 16000 samples,
// one second, before relying on it.
std::vector<float> speech_or_skip(const TempDir& dir, const std::string& voice = "en") {
  auto s = speech(dir.path, kText, voice);
  return s;
}

// Highest speech probability over the signal, and the share of chunks at or above the threshold.
std::pair<float, double> score(const std::vector<float>& samples) {
  auto d = create_voice_detector();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one.
  EXPECT_TRUE(d.ok()) << d.error().full();
  float best = 0;
  std::size_t n = 0, speech = 0;
  // Only whole chunks are scored. With 512 samples each, three seconds (48000 samples) make 93
  // chunks and the last 384 samples are ignored.
  for (std::size_t at = 0; at + kVadChunk <= samples.size(); at += kVadChunk) {
    auto p = vad_score(*d, samples.data() + at);
    EXPECT_TRUE(p.ok());
    best = std::max(best, *p);
    ++n;
    speech += *p >= kVadThreshold;
  }
  // A signal shorter than one chunk leaves n at 0; the share is then 0 instead of the NaN of 0/0.
  return {best, n ? static_cast<double>(speech) / static_cast<double>(n) : 0.0};
}

}  // namespace

TEST(VoiceDetector, SpeechScoresAboveAndSilenceAndNoiseBelowTheThreshold) {
  TempDir dir;
  auto voice = speech_or_skip(dir);
  ASSERT_GT(voice.size(), 16000u) << "espeak-ng/sox did not produce speech";
  auto [speech_best, speech_share] = score(voice);
  EXPECT_GE(speech_best, kVadThreshold);
  // Well under half is enough, since speech has pauses between words and sentences that may score
  // low.
  EXPECT_GT(speech_share, 0.3);

  auto [silence_best, silence_share] = score(std::vector<float>(16000 * 3, 0.0f));
  EXPECT_LT(silence_best, kVadThreshold);
  auto [noise_best, noise_share] = score(noise(16000 * 3, -40.0f));
  EXPECT_LT(noise_best, kVadThreshold);
  auto [tone_best, tone_share] = score(tone(16000 * 3, -20.0f, 1000.0f));
  // A share of exactly 0 means that no chunk reached the threshold, the same condition as the best
  // score lying below it.
  EXPECT_EQ(tone_share, 0.0) << tone_best;
}

TEST(VoiceDetector, PushCarriesLeftoverSamplesToTheNextChunk) {
  auto d = create_voice_detector();
  ASSERT_TRUE(d.ok());
  // 1600 samples are 3 × 512 = 1536 plus 64 left over. The next 100 bring the buffer to 164, still
  // short of 512, so that push succeeds but its optional score is empty.
  std::vector<float> chunk(1600, 0.0f);
  auto first = vad_push(*d, chunk.data(), chunk.size());
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->has_value());
  EXPECT_EQ(d->buffer.size(), 64u);  // three runs of 512, 64 samples carried over
  std::vector<float> small(100, 0.0f);
  auto second = vad_push(*d, small.data(), small.size());
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(d->buffer.size(), 164u);
}

// Where a program finds the model: beside its installation first; the build's copy only for a
// program inside the build tree; otherwise the installed place, so the error names it.
TEST(VoiceDetector, ModelIsFoundBesideTheProgramAndTheBuildCopyOnlyFromTheBuildTree) {
  namespace fs = std::filesystem;
  TempDir dir;
  // The build's model copy lies outside the build tree itself, so what decides its use is the
  // program's location, not the model's.
  const fs::path build = dir.path / "build", build_model = dir.path / "cache" / kVadModelFile;
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "model";
  };
  struct Case {
    const char* what;
    fs::path program;
    bool model_beside, build_copy;
    fs::path expected;
  };
  const fs::path installed = dir.path / "prefix" / "bin" / "quenzar-hud";
  const fs::path in_build = build / "apps" / "desktop" / "quenzar-hud";
  // As text this path begins with the build path, so a plain string prefix test would wrongly
  // count it as inside; whole path components must be compared.
  const fs::path next_to_build = dir.path / "build-old" / "bin" / "quenzar-hud";
  // Goes up two levels from the program: `prefix/bin/quenzar-hud` gives `prefix/share/quenzar/`
  // plus the model file name.
  auto beside = [](const fs::path& program) {
    return program.parent_path().parent_path() / "share" / "quenzar" / kVadModelFile;
  };
  const Case cases[] = {
      {"installed, with its model", installed, true, true, beside(installed)},
      {"installed, model missing: never the build's copy", installed, false, true, beside(installed)},
      {"a folder whose name starts like the build tree's", next_to_build, false, true, beside(next_to_build)},
      {"build tree, no model beside it", in_build, false, true, build_model},
      {"build tree, a model beside it wins", in_build, true, true, beside(in_build)},
      {"build tree, no model anywhere: the place it belongs", in_build, false, false, beside(in_build)},
  };
  for (const auto& c : cases) {
    // Clears the files of the previous row, whose model would otherwise still be found in this
    // one.
    fs::remove_all(dir.path);
    fs::create_directories(dir.path);
    if (c.model_beside) touch(beside(c.program));
    if (c.build_copy) touch(build_model);
    EXPECT_EQ(find_vad_model(c.program, build, build_model), c.expected) << c.what;
    // The trailing slash gives a std::filesystem path an extra empty last component, which a
    // component-by-component comparison has to cope with.
    EXPECT_EQ(find_vad_model(c.program, build.string() + "/", build_model), c.expected) << c.what << " (build/)";
  }
}

// A missing model is an error that names the file, not a detector that silently never hears voice.
// Its own process: the session is process-wide and created once.
TEST(VoiceDetector, MissingModelIsAnErrorNamingTheFile) {
  // The child exits with 0 only if creation failed, and its stderr must match the text, taken as a
  // regular expression. The path is set inside the child, so the parent's tests keep theirs.
  EXPECT_EXIT(
      {
        set_vad_model_path("/nonexistent/quenzar/silero_vad_v5.onnx");
        auto d = create_voice_detector();
        std::fprintf(stderr, "%s\n", d ? "loaded" : d.error().full().c_str());
        std::exit(d ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "no model file at /nonexistent/quenzar/silero_vad_v5.onnx");
}

namespace {

// Feeds far end and microphone through the processor in 10 ms frames; returns the processed microphone.
std::vector<float> run_processor(AudioProcessor& p, std::vector<float> mic, std::vector<float> far) {
  // The far-end frame goes in before the microphone frame of the same moment, so the canceller
  // knows the sound before its echo arrives. mic is this call's own copy, processed in place, so
  // callers can reuse theirs; far must be at least as long.
  for (std::size_t at = 0; at + kProcessorFrame <= mic.size(); at += kProcessorFrame) {
    EXPECT_TRUE(process_render_frame(p, far.data() + at).ok());
    auto st = process_capture_frame(p, mic.data() + at);
    EXPECT_TRUE(st.ok()) << st.error().full();
  }
  return mic;
}

// Energy of the microphone where the far end is audible, in dB.
float echo_level(const std::vector<float>& mic, const std::vector<float>& far, std::size_t from) {
  double e = 0;
  std::size_t n = 0;
  for (std::size_t at = from; at + kProcessorFrame <= mic.size(); at += kProcessorFrame) {
    // Frames with a quiet far end hold no echo worth judging and would pull the average down.
    if (level_db(std::span(far).subspan(at, kProcessorFrame)) < -40.0f) continue;
    for (std::size_t i = 0; i < kProcessorFrame; ++i) e += double(mic[at + i]) * mic[at + i];
    n += kProcessorFrame;
  }
  // Mean power in dB. The 1e-12 keeps the logarithm finite, so digital silence gives -120; -200
  // marks that no frame had an audible far end.
  return n ? static_cast<float>(10.0 * std::log10(e / n + 1e-12)) : -200.0f;
}

// A room: the microphone hears the far end `delay` samples later at `gain`, plus a faint noise floor.
std::vector<float> room(const std::vector<float>& far, std::size_t delay, float gain) {
  auto mic = noise(far.size(), -70.0f, 99);
  // Starting at `delay` keeps the unsigned index i - delay from wrapping; the samples before it
  // hold only the noise.
  for (std::size_t i = delay; i < far.size(); ++i) mic[i] += gain * far[i - delay];
  return mic;
}

std::vector<float> repeat(const std::vector<float>& v, int times) {
  std::vector<float> out;
  for (int i = 0; i < times; ++i) {
    out.insert(out.end(), v.begin(), v.end());
    out.insert(out.end(), 8000, 0.0f);  // half a second of quiet between repeats
  }
  return out;
}

}  // namespace

TEST(EchoCancellation, DelayedCopyOfTheFarEndIsReducedOnlyWhenOn) {
  TempDir dir;
  auto voice = speech_or_skip(dir);
  ASSERT_GT(voice.size(), 16000u);
  auto far = repeat(voice, 2);
  for (auto& v : far) v *= 0.5f;
  auto mic = room(far, 960, 0.4f);            // 60 ms later
  // far is two identical repeats, so its midpoint is exactly where the second one starts.
  const std::size_t settle = far.size() / 2;  // judge the second half, after convergence

  auto on = create_audio_processor(true);
  ASSERT_TRUE(on.ok()) << on.error().full();
  auto off = create_audio_processor(false);
  ASSERT_TRUE(off.ok());
  float raw_db = echo_level(mic, far, settle);
  float on_db = echo_level(run_processor(*on, mic, far), far, settle);
  float off_db = echo_level(run_processor(*off, mic, far), far, settle);
  RecordProperty("raw_db", std::to_string(raw_db));
  RecordProperty("aec_on_db", std::to_string(on_db));
  RecordProperty("aec_off_db", std::to_string(off_db));
  EXPECT_LT(on_db, raw_db - 10.0f) << "raw " << raw_db << " on " << on_db;
  // Comparing with the processor that has cancellation off shows that the drop comes from
  // cancellation and not from other processing. 10 dB less is a tenth of the power.
  EXPECT_LT(on_db, off_db - 10.0f) << "off " << off_db << " on " << on_db;
}

TEST(EchoMeter, FindsTheLagOfAMicrophoneThatRepeatsTheFarEnd) {
  TempDir dir;
  auto voice = speech_or_skip(dir);
  ASSERT_GT(voice.size(), 16000u);
  std::vector<float> far(16000 * 2, 0.0f);  // quiet start: the floor is learnt there
  auto speech_part = repeat(voice, 2);
  far.insert(far.end(), speech_part.begin(), speech_part.end());
  // Rounds down to whole chunks, so the loop below feeds every sample of both signals.
  far.resize(far.size() / kChunk * kChunk);
  auto mic = room(far, 3200, 0.3f);  // 200 ms later

  EchoMeter meter;
  for (std::size_t at = 0; at + kChunk <= far.size(); at += kChunk)
    push_chunk(meter, std::span(mic).subspan(at, kChunk), std::span(far).subspan(at, kChunk));
  auto lag = best_lag(meter);
  ASSERT_TRUE(lag.has_value());
  // The lag is an index in 10 ms steps with 100 standing for no delay: 120 gives (120 - 100) * 10
  // = 200 ms. The cast makes the subtraction signed, so an index below 100 would give a negative
  // lag.
  EXPECT_EQ((static_cast<long>(*lag) - 100) * 10, 200);
  auto line = echo_summary_line(meter, OutputRoute::Speakers, std::nullopt);
  // The space after the number keeps a value such as 2000 from matching.
  EXPECT_NE(line.find("lag_ms=200 "), std::string::npos) << line;
  EXPECT_NE(line.find("route=speakers mic_path=pending"), std::string::npos) << line;
  auto e = estimate(meter);
  // ASSERT, because std::get below throws if the estimate holds another alternative.
  ASSERT_TRUE(std::holds_alternative<echo::Detected>(e)) << line;
  // 0.3 of the far end: about -10.5 dB.
  EXPECT_NEAR(std::get<echo::Detected>(e).db, -10.5f, 2.0f) << line;
}

// The two rows block measuring for different reasons: one far end has nothing to hear, the other
// stays too loud for a floor to be learnt. Both must leave the count at zero and print `na` rather
// than a made-up level.
TEST(EchoMeter, SilentFarEndOrNoFloorNeverMeasures) {
  struct Case {
    const char* name;
    std::vector<float> far;
  } cases[] = {
      {"silent far end", std::vector<float>(kChunk * 100, 0.0f)},
      {"far end never below -60 dB", noise(kChunk * 100, -30.0f)},
  };
  for (auto& c : cases) {
    EchoMeter meter;
    auto mic = noise(c.far.size(), -50.0f, 7);
    for (std::size_t at = 0; at + kChunk <= c.far.size(); at += kChunk)
      push_chunk(meter, std::span(mic).subspan(at, kChunk), std::span(c.far).subspan(at, kChunk));
    EXPECT_EQ(meter.measured_chunks, 0u) << c.name;
    EXPECT_EQ(format_echo_db(estimate(meter)), "na") << c.name;
  }
}
