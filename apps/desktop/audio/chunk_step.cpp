#include "apps/desktop/audio/chunk_step.hpp"

#include "apps/desktop/audio/chunk_decisions.hpp"
#include "apps/desktop/audio/mixer.hpp"
#include "apps/desktop/audio/relay_reader.hpp"
#include "apps/desktop/audio/supervision.hpp"

#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quenzar::audio {

namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::seconds;

void sat_add(std::uint64_t& v, std::uint64_t by) { v = v > UINT64_MAX - by ? UINT64_MAX : v + by; }
void sat_inc(std::uint32_t& v) { v = v == UINT32_MAX ? v : v + 1; }

double secs(Clock::duration d) { return duration<double>(d).count(); }

void emit(const ChunkEnv& env, const AudioEvent& e) {
  if (env.emit) env.emit(e);
}

// Runs the processor over the chunk in 10 ms frames: far end first, then the microphone in place.
Status process_chunk(AudioProcessor& p, Samples& mic, Samples& far) {
  for (std::size_t at = 0; at + kProcessorFrame <= mic.size(); at += kProcessorFrame) {
    if (auto s = process_render_frame(p, far.data() + at); !s) return s;
    if (auto s = process_capture_frame(p, mic.data() + at); !s) return s;
  }
  return Ok{};
}

// Writes the chunk's samples to the recording. Every refused write is logged; the page is told when
// the recording starts losing audio and when it takes audio again (the end of the capture tells
// the rest), not once per chunk.
void record_chunk(PipelineState& s, const ChunkEnv& env, std::span<const std::int16_t> samples) {
  WavWriter& w = *s.outputs.recording;
  const bool was_refusing = w.refusing;
  if (auto st = write_wav_samples(w, samples); !st) {
    log::warn(kAudioLogTarget, "WAV write failed: {}", st.error().full());
    log_line(s.outputs.meeting_log, "wav: write error — " + st.error().full());
    if (!was_refusing)
      emit(env,
           ev::Warning{fmt::format("Recording interrupted: audio could not be written to {} ({})", w.path, w.refusal)});
  } else if (was_refusing) {
    const double lost = wav_seconds(w, w.lost_bytes - w.lost_before_refusing);
    log_line(s.outputs.meeting_log, fmt::format("wav: writing again after {:.1f} s of audio was lost", lost));
    emit(env, ev::Warning{fmt::format("Recording resumed: {:.1f} s of audio could not be written to {} ({})", lost,
                                      w.path, w.refusal)});
  }
}

}  // namespace

PreparedChunk prepare_chunk(PipelineState& s, SessionValues& session, const ChunkEnv& env) {
  PreparedChunk c;
  const auto now = env.now ? env.now() : Clock::now();
  // The statistics window opens with the first chunk, which holds the 100 ms before it: the wait
  // for a device's first buffer (up to two seconds) is not a dropout.
  if (!s.stats.window_started_at) s.stats.window_started_at = now - std::chrono::milliseconds(100);
  sat_add(s.stats.window_chunks, 1);

  ChunkSamples taken = take_chunk(s.lanes);
  if (taken.loop_short) sat_add(s.stats.window_loop_starved, 1);
  const Samples& mic = taken.mic;
  const Samples& loop = taken.loop;

  c.mic_db = level_db(mic);
  c.loop_db = level_db(loop);
  const float mic_db = c.mic_db, loop_db = c.loop_db;
  emit(env, ev::Levels{mic_db, loop_db});

  if (s.watchdog.phase == WatchdogPhase::Watching) {
    if (loop_db > -55.0f) s.watchdog.loop_signal_seen = true;
    if (mic_db > -35.0f) sat_inc(s.watchdog.active_mic_chunks);
    if (duration_cast<seconds>(now - s.watchdog.started_at).count() >= 30) {
      s.watchdog.phase = WatchdogPhase::Judged;
      if (!session.pulse_ok && !s.watchdog.loop_signal_seen && s.watchdog.active_mic_chunks >= 50) {
        log_line(s.outputs.meeting_log,
                 "loopback-fail: System audio capture is producing only silence. Check system permissions.");
        emit(env, ev::LoopbackFailed{"System audio capture is producing only silence. Check system permissions."});
      }
    }
  }

  Samples processed = mic, far = loop;
  bool voice = false;
  if (auto st = process_chunk(s.processing.processor, processed, far); !st) {
    sat_inc(s.processing.fallbacks);
    if (s.processing.fallbacks == 1) {
      log::warn(kAudioLogTarget, "audio processor failed, falling back to unprocessed mic frame: {}",
                st.error().full());
      log_line(s.outputs.meeting_log, "processor: fallback error — " + st.error().full());
    } else {
      if (env.verbose)
        log::debug(kAudioLogTarget, "audio processor fallback #{}: {}", s.processing.fallbacks, st.error().full());
      log_line(s.outputs.meeting_log,
               fmt::format("processor: fallback #{} — {}", s.processing.fallbacks, st.error().full()));
    }
    processed = mic;
  } else if (s.processing.vad.session) {
    auto p = vad_push(s.processing.vad, processed.data(), processed.size());
    if (p && p.value()) s.processing.speech = *p.value() >= kVadThreshold;
    voice = p ? s.processing.speech : false;
  }
  c.voice = voice;

  push_chunk(s.processing.echo_meter, processed, loop);

  update_bleed_gate(s.decisions.bleed, mic_db, loop_db);
  c.gate = s.decisions.bleed.active;

  if (duration_cast<seconds>(now - *s.stats.window_started_at).count() >= 5) {
    const double window_s = secs(now - *s.stats.window_started_at);
    const double fps = static_cast<double>(s.stats.window_chunks) / window_s;
    const double stream_s = secs(now - s.stats.stream_started_at);
    const double ratio = stream_s > 0 ? (static_cast<double>(s.stats.total_frames) * 1600.0 / 16000.0) / stream_s : 0.0;
    const MicPath* path = s.lanes.mic.path ? &*s.lanes.mic.path : nullptr;
    log_line(s.outputs.meeting_log,
             fmt::format("frame: mic={:.1f}dB loop={:.1f}dB speech={} gate={} vad={} frames={} fps={} bytes={} "
                         "non_silent_bytes={} sent_frames={} non_silent_frames={} total_bytes={} "
                         "total_non_silent_bytes={} loop_starved_frames={} stream_ratio={:.3f} mic_gain_db={:.1f} {} "
                         "echo_db={}",
                         mic_db, loop_db, s.decisions.active, c.gate, voice, s.stats.window_chunks, fps,
                         s.stats.window_bytes, s.stats.window_non_silent_bytes, s.stats.window_frames,
                         s.stats.window_non_silent_frames, s.stats.total_bytes, s.stats.total_non_silent_bytes,
                         s.stats.window_loop_starved, ratio, 0.0, format_mic_path_fields(path),
                         format_echo_db(estimate(s.processing.echo_meter))));
    if (fps < 9.0)
      log::warn(kAudioLogTarget, "[pipeline] possible dropout: {} fps (expected 10) over {:.1f}s", fps, window_s);
    s.stats.window_started_at = now;
    s.stats.window_chunks = s.stats.window_frames = s.stats.window_bytes = s.stats.window_non_silent_frames =
        s.stats.window_non_silent_bytes = s.stats.window_loop_starved = 0;
  }

  if (c.gate != s.decisions.bleed_was_active) {
    const char* what = c.gate ? "activated" : "released";
    if (env.verbose) log::debug(kAudioLogTarget, "[bleed-gate] {}: mic={:.1f}dB loop={:.1f}dB", what, mic_db, loop_db);
    log_line(s.outputs.meeting_log, fmt::format("gate: {} mic={:.1f}dB loop={:.1f}dB", what, mic_db, loop_db));
  }
  s.decisions.bleed_was_active = c.gate;

  c.below_vad_floor = mic_db < -45.0f;
  c.muted = update_hard_mute(s.decisions.mute_hold, c.gate, voice, mic_db);
  if (c.muted != s.decisions.was_muted) {
    if (c.muted) {
      log_line(s.outputs.meeting_log,
               fmt::format("mic: hard-muted mic={:.1f}dB loop={:.1f}dB gate={} vad={} below_vad_floor={} hold={}",
                           mic_db, loop_db, c.gate, voice, c.below_vad_floor, true));
    } else {
      log_line(s.outputs.meeting_log,
               fmt::format("mic: unmuted mic={:.1f}dB loop={:.1f}dB gate={} vad={} below_vad_floor={} hold=false",
                           mic_db, loop_db, c.gate, voice, c.below_vad_floor));
    }
  }
  s.decisions.was_muted = c.muted;

  auto frame = encode_linear16(interleave_lanes(processed, loop));
  if (s.outputs.recording) {
    std::vector<std::int16_t> rec_samples;
    if (c.muted) {
      Samples quiet(processed);
      for (auto& v : quiet) v *= 0.1f;
      rec_samples = encode_linear16(interleave_lanes(quiet, loop));
    }
    record_chunk(s, env, c.muted ? rec_samples : frame);
  }
  if (c.muted && s.processing.aec_on) {
    Samples zeros(kChunk, 0.0f);
    c.wire = to_le_bytes(encode_linear16(interleave_lanes(zeros, loop)));
  } else {
    c.wire = to_le_bytes(frame);
  }

  const bool loud = is_loud(mic_db, loop_db, voice);
  c.previous_active = s.decisions.active;
  c.active = update_activity(s.decisions.quiet_chunks, loud);
  if (c.active != s.decisions.active) {
    if (c.active) {
      log_line(s.outputs.meeting_log,
               fmt::format("speech: start mic={:.1f}dB loop={:.1f}dB vad={}", mic_db, loop_db, voice));
      if (!s.decisions.toggle_window_start) s.decisions.toggle_window_start = now;
    } else {
      log_line(s.outputs.meeting_log, fmt::format("speech: end mic={:.1f}dB loop={:.1f}dB", mic_db, loop_db));
    }
    sat_inc(s.decisions.toggles);
  }
  s.decisions.active = c.active;

  c.non_silent = update_non_silent(s.decisions.keep_hold, loud);
  if (!c.non_silent) {
    auto quiet_s = duration_cast<seconds>(now - session.last_silence_report_at).count();
    if (quiet_s >= 30) {
      log::info(kAudioLogTarget, "[pipeline] still silent after {}s", quiet_s);
      log_line(s.outputs.meeting_log, fmt::format("silence: {}s mic={:.1f}dB loop={:.1f}dB", quiet_s, mic_db, loop_db));
      session.last_silence_report_at = now;
    }
  }
  // Churn is about the chunks as they were heard, whether or not they reach the relay.
  if (!c.active && !c.previous_active && s.decisions.toggles >= 4) {
    const double window = s.decisions.toggle_window_start ? secs(now - *s.decisions.toggle_window_start) : 0.0;
    log_line(s.outputs.meeting_log, fmt::format("churn: {} rapid toggles in {:.1f}s", s.decisions.toggles, window));
    if (s.decisions.toggles > 10)
      log::warn(kAudioLogTarget,
                "VAD churn: {} speech toggles in {:.1f}s — mic level may be too low or VAD too sensitive",
                s.decisions.toggles, window);
    s.decisions.toggles = 0;
    s.decisions.toggle_window_start.reset();
  }
  return c;
}

void finish_chunk(PipelineState& s, const PreparedChunk& c) {
  const std::uint64_t len = c.wire.size();
  sat_add(s.stats.total_frames, 1);
  sat_add(s.stats.total_bytes, len);
  sat_add(s.stats.window_frames, 1);
  sat_add(s.stats.window_bytes, len);
  if (c.non_silent) {
    sat_add(s.stats.total_non_silent_bytes, len);
    sat_add(s.stats.window_non_silent_frames, 1);
    sat_add(s.stats.window_non_silent_bytes, len);
  }
  if (!s.stats.first_chunk_logged && c.active) {
    log::info(kAudioLogTarget, "[pipeline] first audio chunk sent, mic={:.1f}dB loop={:.1f}dB", c.mic_db, c.loop_db);
    log_line(s.outputs.meeting_log, fmt::format("first-chunk: sent mic={:.1f}dB loop={:.1f}dB", c.mic_db, c.loop_db));
    if (c.muted)
      log_line(s.outputs.meeting_log,
               fmt::format(
                   "first-chunk: mic hard-muted mic={:.1f}dB loop={:.1f}dB gate={} vad={} below_vad_floor={} hold={}",
                   c.mic_db, c.loop_db, c.gate, c.voice, c.below_vad_floor, s.decisions.mute_hold != 0));
    s.stats.first_chunk_logged = true;
  }
}

void unbook_chunk(PipelineState& s, std::uint64_t bytes, bool non_silent) {
  auto take = [](std::uint64_t& v, std::uint64_t by) { v = v > by ? v - by : 0; };
  take(s.stats.total_frames, 1);
  take(s.stats.total_bytes, bytes);
  if (non_silent) take(s.stats.total_non_silent_bytes, bytes);
}

}  // namespace quenzar::audio
