// Tests of the encoder, the levels, the per-chunk decisions and the chunk step over real processing.
#include "apps/desktop/audio/chunk_decisions.hpp"
#include "apps/desktop/audio/chunk_step.hpp"
#include "apps/desktop/audio/mixer.hpp"
#include "platform/log/log.hpp"

#include "apps/desktop/audio/tests/audio_fixtures.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace quenzar::audio;
using namespace quenzar::audio::testing;

// Checks how microphone and system-audio samples become interleaved 16-bit chunks, and what is
// decided, counted and logged on the way. The encoder, the level measure and the decision helpers
// are tested directly, mostly with tables of inputs. The ChunkStep tests fill the two lanes of a
// ChunkRig, call prepare_chunk and, where sending matters, pass the PreparedChunk to finish_chunk
// as if it had gone out. State carries over from chunk to chunk inside a rig, so each case builds
// a new one. Elapsed time is simulated by backdating stored time points or replacing env.now, so
// nothing sleeps.
TEST(Encoder, EdgeValuesByTable) {
  struct Case {
    float in;
    // Dither moves the scaled sample by up to one step either way, so a set of results is allowed.
    // For 0.5 the scaled value is 16383.5, which lands on 16383 to 16385; inputs beyond full
    // scale, such as 2.5 and -7, must clamp to the same sets as 1 and -1 instead of wrapping
    // round.
    std::set<int> allowed;
  } cases[] = {
      {1.0f, {32766, 32767}},
      {2.5f, {32766, 32767}},
      {-1.0f, {-32768, -32767, -32766}},
      {-7.0f, {-32768, -32767, -32766}},
      {0.0f, {-1, 0, 1}},
      {0.5f, {16383, 16384, 16385}},
  };
  for (const auto& c : cases) {
    std::uint32_t state = 0;
    // The same input is repeated 4000 times so that many different dither values are tried against
    // it.
    std::vector<float> in(4000, c.in);
    auto out = encode_linear16_with(in, state);
    std::set<int> seen(out.begin(), out.end());
    for (int v : seen) EXPECT_TRUE(c.allowed.count(v)) << c.in << " gave " << v;
  }
  // Silence goes out as dither noise, not as zero bytes.
  std::uint32_t state = 0;
  auto silent = encode_linear16_with(std::vector<float>(1600, 0.0f), state);
  // The dither may still round many samples to zero, so the check asks just that not all 1600 are.
  EXPECT_NE(std::count(silent.begin(), silent.end(), 0), 1600);
}

TEST(Encoder, FirstDrawsFollowTheSeededXorshift) {
  // From state 0: d = xorshift(seed), e = xorshift(d); the state becomes e.
  auto step = [](std::uint32_t x) {
    // The shifts must run in this order on a 32-bit unsigned value: the bits shifted out on the
    // left are dropped, and any other order or width gives a different sequence.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  // Zero is a fixed point of xorshift, since shifting and xoring zero gives zero, so a zero state
  // has to be replaced by a seed before the first draw.
  std::uint32_t d = step(1838702241u), e = step(d);
  std::uint32_t state = 0;
  auto out = encode_linear16_with(std::vector<float>{0.25f}, state);
  EXPECT_EQ(state, e);
  // Each draw divided by 2^32 lies between 0 and 1, so their difference is centred on zero and
  // stays within one step of the 16-bit output.
  float dither = static_cast<float>(d) / 4294967296.0f - static_cast<float>(e) / 4294967296.0f;
  // 0.25 scales to 8191.75. The dither is added before rounding, so the result is 8191, 8192 or
  // 8193 depending on the two draws.
  EXPECT_EQ(out[0], static_cast<std::int16_t>(std::round(dither + 0.25f * 32767.0f)));
  // The low byte goes first: -2 is 0xFFFE and gives FE FF, 258 is 0x0102 and gives 02 01.
  EXPECT_EQ(to_le_bytes(std::vector<std::int16_t>{-2, 258}), (std::vector<std::uint8_t>{0xFE, 0xFF, 0x02, 0x01}));
}

TEST(Levels, ByTable) {
  // The logarithm of zero would be minus infinity, so silence and an empty buffer both report the
  // floor of -100 dB.
  EXPECT_EQ(level_db(std::vector<float>(1600, 0.0f)), -100.0f);
  EXPECT_EQ(level_db({}), -100.0f);
  // A constant 0.1 has a root mean square of 0.1, and 20 * log10(0.1) is -20 dB.
  EXPECT_NEAR(level_db(std::vector<float>(1600, 0.1f)), -20.0f, 1e-4);
  EXPECT_NEAR(level_db(tone(1600, -30.0f, 500.0f)), -30.0f, 0.05);
  // The shorter lane sets the length: the 5 has no partner and is left out, so the output holds
  // two complete frames.
  EXPECT_EQ(interleave_lanes(std::vector<float>{1, 2}, std::vector<float>{3, 4, 5}), (std::vector<float>{1, 3, 2, 4}));
}

TEST(ChunkDecisions, GateMuteAndActivityOverDbSequences) {
  // Each row is one chunk: raw levels and the detector's voice decision, then what must follow.
  struct Row {
    float mic, loop;
    bool voice;
    bool gate, muted, active;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
  };
  std::vector<Case> cases;
  {
    Case c{"bleed mutes, release after 15 chunks, hold for 9 more", {}};
    // Loopback is 20 dB above a quiet microphone. The same loud loopback makes the chunk active
    // although no voice was detected.
    c.rows.push_back({-40, -20, false, true, true, true});  // bleed: gate on, quiet mic muted
    // The gate stays on through 14 chunks without bleed. Activity lasts for just the first two of
    // them, because the third quiet chunk in a row ends it.
    for (int i = 1; i <= 14; ++i) c.rows.push_back({-50, -70, false, true, true, i < 3});
    c.rows.push_back({-50, -70, false, false, true, false});  // 15th without bleed: released, hold 10 -> 9
    // These eight chunks count the hold from 9 down to 1, and the microphone stays muted although
    // the gate is already off.
    for (int i = 0; i < 8; ++i) c.rows.push_back({-50, -70, false, false, true, false});
    c.rows.push_back({-50, -70, false, false, false, false});  // hold ran out
    cases.push_back(c);
  }
  // Both rows have the same levels, so the detector's decision alone lifts the mute while the gate
  // stays on.
  cases.push_back({"voice unmutes at once under the gate",
                   {{-40, -20, false, true, true, true}, {-40, -20, true, true, false, true}}});
  // The first row has a 10 dB difference but a microphone at -20 dB, which is too loud to be taken
  // for bleed. In the second the difference is just 6 dB.
  cases.push_back(
      {"loud mic is not bleed", {{-20, -10, false, false, false, true}, {-26, -20, false, false, false, true}}});
  cases.push_back({"difference under 8 dB is not bleed", {{-30, -23, false, false, false, true}}});
  // A quiet first chunk still counts as active: the activity ends after three quiet chunks.
  cases.push_back({"loopback under -45 is not bleed", {{-60, -46, false, false, false, true}}});
  // In the second row the gate is still on, yet a microphone at exactly -30 dB is enough to unmute
  // without waiting for the hold to run out.
  cases.push_back({"after release speech or -30 dB unmutes at once",
                   {{-40, -20, false, true, true, true}, {-30, -80, false, true, false, true}}});
  // The quiet count reaches three in the fourth row and activity ends. A voice decision in the
  // last row restores it at once, even at -60 dB.
  cases.push_back({"activity holds for two quiet chunks",
                   {{-30, -80, false, false, false, true},
                    {-60, -80, false, false, false, true},
                    {-60, -80, false, false, false, true},
                    {-60, -80, false, false, false, false},
                    {-60, -80, true, false, false, true}}});
  for (const auto& c : cases) {
    // The gate and both counters carry over from row to row, so each case needs its own set
    // starting at zero.
    BleedGate gate;
    std::uint32_t hold = 0, quiet = 0;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const auto& r = c.rows[i];
      // The gate is updated first because the mute decision below depends on its result for this
      // same chunk. The returned flag must agree with the one stored in the gate.
      const bool gate_on = update_bleed_gate(gate, r.mic, r.loop);
      EXPECT_EQ(gate_on, gate.active) << c.name << " row " << i;
      bool muted = update_hard_mute(hold, gate_on, r.voice, r.mic);
      bool active = update_activity(quiet, is_loud(r.mic, r.loop, r.voice));
      EXPECT_EQ(gate.active, r.gate) << c.name << " row " << i;
      EXPECT_EQ(muted, r.muted) << c.name << " row " << i;
      EXPECT_EQ(active, r.active) << c.name << " row " << i;
    }
  }
}

TEST(ChunkDecisions, NonSilentForSevenChunksAfterTheLastLoudOne) {
  std::uint32_t hold = 0;
  EXPECT_TRUE(update_non_silent(hold, true));
  // A loud chunk refills the hold and each quiet one uses up one of its seven places, so the
  // eighth quiet chunk is the first to count as silent.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(update_non_silent(hold, false)) << i;
  EXPECT_FALSE(update_non_silent(hold, false));
}

namespace {

// Builds a pipeline around a real audio processor and voice detector and collects the events it
// emits. The emit callback holds a pointer to the rig, so a rig must stay where it was constructed
// and must not be copied or moved.
struct ChunkRig {
  PipelineState s;
  SessionValues session;
  std::vector<AudioEvent> events;
  ChunkEnv env;
  TempDir dir;

  explicit ChunkRig(bool aec_on, bool record = false) {
    auto p = create_audio_processor(aec_on);
    // The fatal ASSERT macros return from the enclosing function and cannot be used in a
    // constructor, hence EXPECT. The error text is evaluated just when the check fails.
    EXPECT_TRUE(p.ok()) << p.error().full();
    s.processing.processor = std::move(p.value());
    s.processing.aec_on = aec_on;
    auto d = create_voice_detector();
    EXPECT_TRUE(d.ok()) << d.error().full();
    s.processing.vad = std::move(d.value());
    env.emit = [this](const AudioEvent& e) { events.push_back(e); };
    // The recording is a two-channel 16 kHz file in the rig's temporary directory, the same layout
    // as the wire.
    if (record) {
      auto f = create_free_file((dir.path / "r.wav").string());
      s.outputs.recording.emplace(std::move(start_wav(std::move(f->file), 2, 16000).value()));
    }
  }
  // Picks one channel out of interleaved 16-bit little-endian stereo: channel 0 is the microphone,
  // channel 1 the system audio.
  std::vector<std::int16_t> channel(const std::vector<std::uint8_t>& wire, int ch) {
    std::vector<std::int16_t> out;
    // A stereo frame is four bytes, so channel 1 starts at byte 2 and the index advances by 4.
    // Testing i + 1 keeps a cut-off last sample from being read past the end.
    for (std::size_t i = static_cast<std::size_t>(ch) * 2; i + 1 < wire.size(); i += 4)
      out.push_back(static_cast<std::int16_t>(wire[i] | wire[i + 1] << 8));
    return out;
  }
};

int max_abs(const std::vector<std::int16_t>& v) {
  int m = 0;
  // Widening to int first matters for -32768, whose magnitude does not fit in 16 bits. An empty
  // vector gives 0.
  for (auto x : v) m = std::max(m, std::abs(static_cast<int>(x)));
  return m;
}

}  // namespace

// The lanes begin at the same capture time, so a chunk takes the same 100 ms of both: system audio
// short of a whole chunk (its lane is silent from there) ends in silence, never waits for the next.
TEST(ChunkStep, CutsWholeChunksAndEndsAShortLoopbackLaneInSilence) {
  ChunkRig rig(false);
  // A fixed starting point lets the later check compare the advanced capture time exactly.
  const auto began = Clock::time_point(std::chrono::seconds(1000));
  rig.s.lanes.began = began;
  // 3250 samples make two chunks of 1600 with 50 left over, while the 1000 loopback samples do not
  // fill even the first.
  rig.s.lanes.mic_samples = std::vector<float>(3250, 0.1f);
  rig.s.lanes.loopback_samples = tone(1000, -20);
  std::vector<PreparedChunk> out;
  while (rig.s.lanes.mic_samples.size() >= kChunk) out.push_back(prepare_chunk(rig.s, rig.session, rig.env));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(rig.s.lanes.mic_samples.size(), 50u);
  EXPECT_TRUE(rig.s.lanes.loopback_samples.empty()) << "its samples belong to the first chunk's time";
  EXPECT_EQ(rig.s.lanes.began, began + std::chrono::milliseconds(200));
  // Both chunks count as starved: the first got 1000 of its 1600 loopback samples, the second
  // none.
  EXPECT_EQ(rig.s.stats.window_loop_starved, 2u);
  // 1600 frames of two channels with two bytes each make 6400 bytes.
  EXPECT_EQ(out[0].wire.size(), 6400u);
  const auto first = rig.channel(out[0].wire, 1);
  EXPECT_GT(max_abs(std::vector<std::int16_t>(first.begin(), first.begin() + 1000)), 1000);
  EXPECT_LE(max_abs(std::vector<std::int16_t>(first.begin() + 1000, first.end())), 1) << "then dithered silence";
  EXPECT_LE(max_abs(rig.channel(out[1].wire, 1)), 1);
  ASSERT_GE(rig.events.size(), 2u);
  auto levels = audio_event_value(rig.events[0]);
  EXPECT_EQ(levels["kind"], "levels");
  EXPECT_NEAR(levels["mic_db"].get<double>(), -20.0, 0.01);
  // The level is averaged over the whole chunk including the silent tail. With 1000 of 1600
  // samples sounding, the energy drops by about 2 dB, so about -22 dB is expected.
  EXPECT_NEAR(levels["loopback_db"].get<double>(), -20.0 + 10 * std::log10(1000.0 / 1600.0), 0.1);
  EXPECT_EQ(audio_event_value(rig.events[1])["loopback_db"].get<double>(), -100.0);
}

TEST(ChunkStep, BleedMutesTheWireOnlyWithEchoCancellationAndTheRecordingKeepsATenth) {
  // The gate and the mute decision are the same in both runs; what differs is whether the mute
  // reaches the wire.
  for (bool aec : {true, false}) {
    ChunkRig rig(aec, true);
    rig.s.lanes.mic_samples = noise(kChunk, -40.0f);
    rig.s.lanes.loopback_samples = tone(kChunk, -20.0f, 300.0f);
    PreparedChunk c = prepare_chunk(rig.s, rig.session, rig.env);
    EXPECT_TRUE(c.gate);
    EXPECT_TRUE(c.muted);
    int mic_peak = max_abs(rig.channel(c.wire, 0));
    if (aec) {
      // Dither on a zeroed sample rounds to -1, 0 or 1, so a peak of 1 still means that no
      // microphone sound is left.
      EXPECT_LE(mic_peak, 1) << "wire microphone must be dither only";
    } else {
      EXPECT_GT(mic_peak, 50) << "without echo cancellation the wire keeps the microphone";
    }
    // The recording has to be finished before it is read back, so that the file holds its complete
    // 44-byte header and all 6400 bytes of samples.
    ASSERT_TRUE(finish_wav(*rig.s.outputs.recording).ok());
    auto bytes = slurp(rig.dir.path / "r.wav");
    ASSERT_EQ(bytes.size(), 44u + 6400u);
    std::vector<std::uint8_t> rec(bytes.begin() + 44, bytes.end());
    int rec_peak = max_abs(rig.channel(rec, 0));
    EXPECT_GT(rec_peak, 2) << aec;
    // Without echo cancellation the recorded microphone must be quieter than the one on the wire.
    // With it the wire peak is at most 1 and useless as a bound, so 100000 stands in, which no
    // 16-bit sample can reach.
    EXPECT_LT(rec_peak, mic_peak > 1 ? mic_peak : 100000) << aec;
  }
}

TEST(ChunkStep, CountersAndFirstChunkAfterSend) {
  ChunkRig rig(false);
  rig.s.lanes.mic_samples = tone(kChunk, -20);
  auto c = prepare_chunk(rig.s, rig.session, rig.env);
  EXPECT_TRUE(c.active);
  EXPECT_TRUE(c.non_silent);
  // The totals checked below include the chunk once it has been passed to finish_chunk, which
  // stands for a completed send.
  finish_chunk(rig.s, c);
  EXPECT_EQ(rig.s.stats.total_frames, 1u);
  EXPECT_EQ(rig.s.stats.total_bytes, 6400u);
  EXPECT_EQ(rig.s.stats.total_non_silent_bytes, 6400u);
  EXPECT_TRUE(rig.s.stats.first_chunk_logged);
}

TEST(ChunkStep, SilenceWatchdogWarnsOnlyWhenPulseAudioWasUnreachable) {
  struct Case {
    const char* name;
    bool pulse_ok;
    float loop_db;  // system audio during the first 30 s
    bool warns;
  } cases[] = {
      {"pulse reachable", true, -100.0f, false},
      {"pulse unreachable, silent system audio", false, -100.0f, true},
      {"pulse unreachable, system audio heard", false, -40.0f, false},
  };
  for (const auto& c : cases) {
    ChunkRig rig(false);
    rig.env.pulse_ok = c.pulse_ok;
    // The microphone stays loud in every case, so the outcome depends on the system audio and the
    // PulseAudio flag alone.
    auto loud_mic = tone(kChunk, -20.0f);
    for (int i = 0; i < 50; ++i) {
      rig.s.lanes.mic_samples = loud_mic;
      rig.s.lanes.loopback_samples =
          c.loop_db > -100.0f ? tone(kChunk, c.loop_db, 300.0f) : std::vector<float>(kChunk, 0.0f);
      prepare_chunk(rig.s, rig.session, rig.env);
    }
    // Backdating the start by 31 seconds puts the next chunk past the 30-second period. It is done
    // after the loop so that the fifty chunks above still fall inside that period.
    rig.s.watchdog.started_at = Clock::now() - std::chrono::seconds(31);
    rig.s.lanes.mic_samples = loud_mic;
    // The loopback lane is empty for this chunk, so in the last case the verdict has to rest on
    // sound heard earlier.
    prepare_chunk(rig.s, rig.session, rig.env);
    // Judgement is reached in all three cases, including those without a warning.
    EXPECT_EQ(rig.s.watchdog.phase, WatchdogPhase::Judged) << c.name;
    bool warned = false;
    for (auto& e : rig.events)
      warned |=
          audio_event_json(e) ==
          R"({"kind":"loopback_failed","message":"System audio capture is producing only silence. Check system permissions."})";
    EXPECT_EQ(warned, c.warns) << c.name;
  }
}

TEST(ChunkStep, StatisticsLineEveryFiveSecondsAndTransitionLines) {
  ChunkRig rig(false);
  auto log = open_meeting_log(rig.dir.path.string(), std::chrono::system_clock::now());
  ASSERT_TRUE(log.ok());
  rig.s.outputs.meeting_log.emplace(std::move(log.value()));
  // Bleed (gate on, muted), then a loud microphone (unmuted).
  rig.s.lanes.mic_samples = std::vector<float>(kChunk, 0.01f);
  // 0.01 is -40 dB, so the loopback is 20 dB louder than a quiet microphone, which counts as
  // bleed.
  rig.s.lanes.loopback_samples = tone(kChunk, -20.0f, 300.0f);
  finish_chunk(rig.s, prepare_chunk(rig.s, rig.session, rig.env));
  // Moves the window start six seconds back so that the next chunk closes the five-second window.
  // Two chunks in about six seconds give roughly 0.33 per second, hence the "fps=0." expected
  // below.
  rig.s.stats.window_started_at = Clock::now() - std::chrono::seconds(6);
  rig.s.lanes.mic_samples = tone(kChunk, -20.0f);
  finish_chunk(rig.s, prepare_chunk(rig.s, rig.session, rig.env));
  flush_meeting_log(*rig.s.outputs.meeting_log);
  std::string text = slurp(rig.s.outputs.meeting_log->path);
  // The statistics line shows frames=2 but sent_frames=1 and 6400 bytes, because it is written
  // before the second chunk is counted as sent. The lines are searched for one by one, so their
  // order is not checked.
  for (const char* want :
       {"] gate: activated mic=-40.0dB loop=-20.0dB\n",
        "] mic: hard-muted mic=-40.0dB loop=-20.0dB gate=true vad=false below_vad_floor=false hold=true\n",
        "] speech: start mic=-40.0dB loop=-20.0dB vad=false\n", "] first-chunk: sent mic=-40.0dB loop=-20.0dB\n",
        "] first-chunk: mic hard-muted mic=-40.0dB loop=-20.0dB gate=true vad=false below_vad_floor=false hold=true\n",
        "] frame: mic=-20.0dB loop=-100.0dB speech=true gate=true vad=false frames=2 fps=0.",
        " bytes=6400 non_silent_bytes=6400 sent_frames=1 non_silent_frames=1 total_bytes=6400 "
        "total_non_silent_bytes=6400 loop_starved_frames=1 stream_ratio=",
        " mic_gain_db=0.0 mic_path=pending echo_db=na\n",
        "] mic: unmuted mic=-20.0dB loop=-100.0dB gate=true vad=false below_vad_floor=false hold=false\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n---\n" << text;
}

// Frames wait in the backlog while the relay is slow or away, so the first one sent may go out
// after later chunks were cut: its first-chunk lines describe that chunk, not the latest.
TEST(ChunkStep, FirstChunkLinesDescribeTheChunkSentNotTheLatestCut) {
  ChunkRig rig(false);
  auto log = open_meeting_log(rig.dir.path.string(), std::chrono::system_clock::now());
  ASSERT_TRUE(log.ok());
  rig.s.outputs.meeting_log.emplace(std::move(log.value()));
  rig.s.lanes.mic_samples = std::vector<float>(kChunk, 0.01f);  // bleed: hard-muted
  rig.s.lanes.loopback_samples = tone(kChunk, -20.0f, 300.0f);
  const PreparedChunk first = prepare_chunk(rig.s, rig.session, rig.env);
  rig.s.lanes.mic_samples = tone(kChunk, -20.0f);  // a loud microphone: unmuted
  // The second chunk is cut before the first is finished, so the pipeline's current levels and
  // mute state already belong to the second.
  const PreparedChunk second = prepare_chunk(rig.s, rig.session, rig.env);
  ASSERT_TRUE(first.muted);
  ASSERT_FALSE(second.muted);
  finish_chunk(rig.s, first);
  flush_meeting_log(*rig.s.outputs.meeting_log);
  const std::string text = slurp(rig.s.outputs.meeting_log->path);
  // The levels and flags must come from the PreparedChunk itself. Taken from the current state,
  // they would show a microphone at -20 dB that is not muted.
  EXPECT_NE(text.find("] first-chunk: mic hard-muted mic=-40.0dB loop=-20.0dB gate=true vad=false "
                      "below_vad_floor=false hold=true\n"),
            std::string::npos)
      << text;
}

// The statistics window opens with the first chunk: a device whose first buffer comes two seconds
// after the capture was set up (the rig's sound server does that) streams at 10 fps, and a real
// dropout after such a start is still reported.
TEST(ChunkStep, FramesPerSecondAreCountedFromTheFirstChunk) {
  struct Case {
    const char* name;
    int chunks_per_second;
    bool dropout;
  } cases[] = {
      {"steady after a slow start", 10, false},
      {"a dropout after a slow start", 7, true},
  };
  for (const auto& c : cases) {
    ChunkRig rig(false);
    quenzar::log::Config config;
    config.default_level = quenzar::log::Level::Warn;
    // Each case logs into its own temporary directory, so a dropout warning from one case cannot
    // be found in the other.
    config.file.dir = rig.dir.path / "program-log";
    ASSERT_EQ(quenzar::log::configure(config), std::nullopt);
    auto mlog = open_meeting_log(rig.dir.path.string(), std::chrono::system_clock::now());
    ASSERT_TRUE(mlog.ok());
    rig.s.outputs.meeting_log.emplace(std::move(mlog.value()));
    const Clock::time_point set_up = Clock::now();
    rig.s.watchdog.started_at = rig.s.stats.stream_started_at = set_up;
    // The first chunk comes two seconds after set-up. Counted from set-up, a five-second window
    // would hold about thirty chunks of a steady stream and read near 6 per second instead of 10.
    Clock::time_point t = set_up + std::chrono::seconds(2);
    // The callback reads t by reference, so advancing t in the loop header moves the clock seen by
    // the chunk step.
    rig.env.now = [&t] { return t; };
    // Integer division gives 100000 microseconds for 10 chunks per second and 142857 for 7.
    const auto step = std::chrono::microseconds(1000000 / c.chunks_per_second);
    // Six simulated seconds of chunks are enough to close one five-second window.
    for (int i = 0; i < 6 * c.chunks_per_second; ++i, t += step) {
      rig.s.lanes.mic_samples = tone(kChunk, -20.0f);
      finish_chunk(rig.s, prepare_chunk(rig.s, rig.session, rig.env));
    }
    flush_meeting_log(*rig.s.outputs.meeting_log);
    const std::string text = slurp(rig.s.outputs.meeting_log->path);
    const auto frame = text.find("] frame: ");
    ASSERT_NE(frame, std::string::npos) << c.name << "\n" << text;
    const std::string line = text.substr(frame, text.find('\n', frame) - frame);
    // The number starts right after the five characters of " fps=", and stod stops at the space
    // behind it.
    const double fps = std::stod(line.substr(line.find(" fps=") + 5));
    EXPECT_NEAR(fps, c.chunks_per_second, 0.1) << c.name << ": " << line;
    // The rate alone decides here: 10 per second must leave no dropout warning, 7 per second must
    // produce one.
    const std::string program_log = slurp(rig.dir.path / "program-log" / "hud.log");
    EXPECT_EQ(program_log.find("possible dropout") != std::string::npos, c.dropout) << c.name << "\n" << program_log;
  }
}
