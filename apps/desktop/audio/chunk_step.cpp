// The chunk step in its parts: the cut, the levels, the silence watchdog, cleaning and voice
// detection, the decisions and their lines, the statistics window, the recording and the wire
// frame. Runs on the pipeline's strand; a failing part is logged and the chunk goes on without it.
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

// The fields of a hard-mute line: the chunk's levels and the decisions behind its mute.
std::string mute_fields(const PreparedChunk& c) {
  return fmt::format("mic={:.1f}dB loop={:.1f}dB gate={} vad={} below_vad_floor={} hold={}", c.mic_db, c.loop_db,
                     c.gate, c.voice, c.below_vad_floor, c.muted);
}

// The statistics window opens with the first chunk, which holds the 100 ms before it: the wait
// for a device's first buffer (up to two seconds) is not a dropout.
void count_chunk(Statistics& stats, Clock::time_point now) {
  if (!stats.window_started_at) stats.window_started_at = now - std::chrono::milliseconds(100);
  sat_add(stats.window_chunks, 1);
}

// The first 30 s look for system audio that is only silence while the microphone hears the
// meeting; the page is told once, and only when the sound server did not answer.
void watch_system_audio(PipelineState& s, const ChunkEnv& env, const PreparedChunk& c, Clock::time_point now) {
  Watchdog& w = s.watchdog;
  if (w.phase != WatchdogPhase::Watching) return;
  if (c.loop_db > -55.0f) w.loop_signal_seen = true;
  if (c.mic_db > -35.0f) sat_inc(w.active_mic_chunks);
  if (duration_cast<seconds>(now - w.started_at).count() < 30) return;
  w.phase = WatchdogPhase::Judged;
  if (!env.pulse_ok && !w.loop_signal_seen && w.active_mic_chunks >= 50) {
    log_line(s.outputs.meeting_log,
             "loopback-fail: System audio capture is producing only silence. Check system permissions.");
    emit(env, ev::LoopbackFailed{"System audio capture is producing only silence. Check system permissions."});
  }
}

// Runs the processor over the chunk in 10 ms frames: far end first, then the microphone in place.
Status process_chunk(AudioProcessor& p, Samples& mic, Samples& far) {
  for (std::size_t at = 0; at + kProcessorFrame <= mic.size(); at += kProcessorFrame) {
    if (auto s = process_render_frame(p, far.data() + at); !s) return s;
    if (auto s = process_capture_frame(p, mic.data() + at); !s) return s;
  }
  return Ok{};
}

// The microphone cleaned against the system audio, or as it came when the processor fails (every
// failure is a meeting-log line, the first a warning too); the voice detector judges the cleaned
// samples only.
Samples clean_microphone(Processing& p, std::optional<MeetingLog>& log, const ChunkEnv& env, const Samples& mic,
                         const Samples& loop, PreparedChunk& c) {
  Samples processed = mic, far = loop;
  if (auto st = process_chunk(p.processor, processed, far); !st) {
    sat_inc(p.fallbacks);
    if (p.fallbacks == 1) {
      log::warn(kAudioLogTarget, "audio processor failed, falling back to unprocessed mic frame: {}",
                st.error().full());
      log_line(log, "processor: fallback error — " + st.error().full());
    } else {
      if (env.verbose) log::debug(kAudioLogTarget, "audio processor fallback #{}: {}", p.fallbacks, st.error().full());
      log_line(log, fmt::format("processor: fallback #{} — {}", p.fallbacks, st.error().full()));
    }
    return mic;
  }
  if (p.vad.session) {
    auto score = vad_push(p.vad, processed.data(), processed.size());
    if (score && score.value()) p.speech = *score.value() >= kVadThreshold;
    c.voice = score ? p.speech : false;
  }
  return processed;
}

// Every 5 s of chunks: a frame line with the window's counts, and a warning when fewer than nine
// chunks a second came. Then the window starts again.
void close_window(PipelineState& s, const PreparedChunk& c, Clock::time_point now) {
  Statistics& st = s.stats;
  if (duration_cast<seconds>(now - *st.window_started_at).count() < 5) return;
  const double window_s = secs(now - *st.window_started_at);
  const double fps = static_cast<double>(st.window_chunks) / window_s;
  const double stream_s = secs(now - st.stream_started_at);
  const double ratio = stream_s > 0 ? (static_cast<double>(st.total_frames) * 1600.0 / 16000.0) / stream_s : 0.0;
  const MicPath* path = s.lanes.mic.path ? &*s.lanes.mic.path : nullptr;
  log_line(s.outputs.meeting_log,
           fmt::format("frame: mic={:.1f}dB loop={:.1f}dB speech={} gate={} vad={} frames={} fps={} bytes={} "
                       "non_silent_bytes={} sent_frames={} non_silent_frames={} total_bytes={} "
                       "total_non_silent_bytes={} loop_starved_frames={} stream_ratio={:.3f} mic_gain_db={:.1f} {} "
                       "echo_db={}",
                       c.mic_db, c.loop_db, s.decisions.active, c.gate, c.voice, st.window_chunks, fps, st.window_bytes,
                       st.window_non_silent_bytes, st.window_frames, st.window_non_silent_frames, st.total_bytes,
                       st.total_non_silent_bytes, st.window_loop_starved, ratio, 0.0, format_mic_path_fields(path),
                       format_echo_db(estimate(s.processing.echo_meter))));
  if (fps < 9.0)
    log::warn(kAudioLogTarget, "[pipeline] possible dropout: {} fps (expected 10) over {:.1f}s", fps, window_s);
  st.window_started_at = now;
  st.window_chunks = st.window_frames = st.window_bytes = st.window_non_silent_frames = st.window_non_silent_bytes =
      st.window_loop_starved = 0;
}

// A line when the bleed gate changes, then the hard mute under it, with a line when that changes.
void decide_mute(Decisions& d, std::optional<MeetingLog>& log, const ChunkEnv& env, PreparedChunk& c) {
  if (c.gate != d.bleed_was_active) {
    const char* what = c.gate ? "activated" : "released";
    if (env.verbose)
      log::debug(kAudioLogTarget, "[bleed-gate] {}: mic={:.1f}dB loop={:.1f}dB", what, c.mic_db, c.loop_db);
    log_line(log, fmt::format("gate: {} mic={:.1f}dB loop={:.1f}dB", what, c.mic_db, c.loop_db));
  }
  d.bleed_was_active = c.gate;

  c.below_vad_floor = c.mic_db < -45.0f;
  c.muted = update_hard_mute(d.mute_hold, c.gate, c.voice, c.mic_db);
  if (c.muted != d.was_muted)
    log_line(log, fmt::format("mic: {} {}", c.muted ? "hard-muted" : "unmuted", mute_fields(c)));
  d.was_muted = c.muted;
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

// The recording keeps a hard-muted microphone at a tenth; the relay gets it as silence when echo
// cancellation runs (the loudspeakers reach it through the system-audio channel), as it is when not.
void record_and_encode(PipelineState& s, const ChunkEnv& env, const Samples& processed, const Samples& loop,
                       PreparedChunk& c) {
  const auto frame = encode_linear16(interleave_lanes(processed, loop));
  if (s.outputs.recording) {
    if (c.muted) {
      Samples quiet(processed);
      for (auto& v : quiet) v *= 0.1f;
      record_chunk(s, env, encode_linear16(interleave_lanes(quiet, loop)));
    } else {
      record_chunk(s, env, frame);
    }
  }
  if (c.muted && s.processing.aec_on) {
    c.wire = to_le_bytes(encode_linear16(interleave_lanes(Samples(kChunk, 0.0f), loop)));
  } else {
    c.wire = to_le_bytes(frame);
  }
}

// Speech activity, with a line at its start and end; its toggles are counted for the churn check.
void follow_activity(Decisions& d, std::optional<MeetingLog>& log, PreparedChunk& c, bool loud, Clock::time_point now) {
  c.previous_active = d.active;
  c.active = update_activity(d.quiet_chunks, loud);
  if (c.active != d.active) {
    if (c.active) {
      log_line(log, fmt::format("speech: start mic={:.1f}dB loop={:.1f}dB vad={}", c.mic_db, c.loop_db, c.voice));
      if (!d.toggle_window_start) d.toggle_window_start = now;
    } else {
      log_line(log, fmt::format("speech: end mic={:.1f}dB loop={:.1f}dB", c.mic_db, c.loop_db));
    }
    sat_inc(d.toggles);
  }
  d.active = c.active;
}

// Whether the chunk counts as non-silent, and a line every 30 s of silence.
void follow_silence(Decisions& d, std::optional<MeetingLog>& log, SessionValues& session, PreparedChunk& c, bool loud,
                    Clock::time_point now) {
  c.non_silent = update_non_silent(d.keep_hold, loud);
  if (c.non_silent) return;
  const auto quiet_s = duration_cast<seconds>(now - session.last_silence_report_at).count();
  if (quiet_s < 30) return;
  log::info(kAudioLogTarget, "[pipeline] still silent after {}s", quiet_s);
  log_line(log, fmt::format("silence: {}s mic={:.1f}dB loop={:.1f}dB", quiet_s, c.mic_db, c.loop_db));
  session.last_silence_report_at = now;
}

// Churn is about the chunks as they were heard, whether or not they reach the relay: four or more
// toggles of speech ending in quiet are a line, more than ten a warning.
void judge_churn(Decisions& d, std::optional<MeetingLog>& log, const PreparedChunk& c, Clock::time_point now) {
  if (c.active || c.previous_active || d.toggles < 4) return;
  const double window = d.toggle_window_start ? secs(now - *d.toggle_window_start) : 0.0;
  log_line(log, fmt::format("churn: {} rapid toggles in {:.1f}s", d.toggles, window));
  if (d.toggles > 10)
    log::warn(kAudioLogTarget,
              "VAD churn: {} speech toggles in {:.1f}s — mic level may be too low or VAD too sensitive", d.toggles,
              window);
  d.toggles = 0;
  d.toggle_window_start.reset();
}

}  // namespace

PreparedChunk prepare_chunk(PipelineState& s, SessionValues& session, const ChunkEnv& env) {
  const auto now = env.now ? env.now() : Clock::now();
  count_chunk(s.stats, now);
  const ChunkSamples taken = take_chunk(s.lanes);
  if (taken.loop_short) sat_add(s.stats.window_loop_starved, 1);

  PreparedChunk c;
  c.mic_db = level_db(taken.mic);
  c.loop_db = level_db(taken.loop);
  emit(env, ev::Levels{c.mic_db, c.loop_db});
  watch_system_audio(s, env, c, now);

  const Samples processed = clean_microphone(s.processing, s.outputs.meeting_log, env, taken.mic, taken.loop, c);
  push_chunk(s.processing.echo_meter, processed, taken.loop);
  c.gate = update_bleed_gate(s.decisions.bleed, c.mic_db, c.loop_db);
  close_window(s, c, now);
  decide_mute(s.decisions, s.outputs.meeting_log, env, c);
  record_and_encode(s, env, processed, taken.loop, c);

  const bool loud = is_loud(c.mic_db, c.loop_db, c.voice);
  follow_activity(s.decisions, s.outputs.meeting_log, c, loud, now);
  follow_silence(s.decisions, s.outputs.meeting_log, session, c, loud, now);
  judge_churn(s.decisions, s.outputs.meeting_log, c, now);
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
    if (c.muted) log_line(s.outputs.meeting_log, "first-chunk: mic hard-muted " + mute_fields(c));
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
