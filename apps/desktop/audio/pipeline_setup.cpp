// Setting a capture up and ending it: the recording, the meeting log, the threads and the final account.
#include "apps/desktop/audio/pipeline.hpp"
#include "apps/desktop/audio/task_failure.hpp"

#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace quenzar::audio {

namespace net = boost::asio;
using json = nlohmann::json;

std::string session_config_json(const CaptureConfig& c) {
  auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  json o = json::object();
  o["diarize"] = c.diarize;
  o["diarize_model"] = opt(c.diarize_model);
  o["keyterm"] = c.keyterm;
  o["language"] = opt(c.language);
  o["meeting_url"] = opt(c.meeting_url);
  o["mic_device"] = opt(c.mic_device);
  o["model"] = opt(c.model);
  o["provider_config"] = opt(c.provider_config);
  o["record_output_path"] = opt(c.record_output_path);
  o["room_speakers"] = c.room_speakers;
  o["server_url"] = c.server_url;
  o["session_id"] = c.session_id;
  o["speaker_count"] = c.speaker_count ? json(*c.speaker_count) : json(nullptr);
  o["title"] = opt(c.title);
  return o.dump();
}

std::optional<std::string> provider_settings_line(const CaptureConfig& c) {
  if (c.server_url.find("provider=speechmatics") == std::string::npos || !c.provider_config) return std::nullopt;
  json p = json::parse(*c.provider_config, nullptr, false);
  if (p.is_discarded()) return std::nullopt;
  std::string filter_mode = "unknown";
  if (p.is_object()) {
    auto inv = p.find("investigation");
    if (inv != p.end() && inv->is_object()) {
      auto m = inv->find("audio_filter_mode");
      if (m != inv->end() && m->is_string()) filter_mode = m->get<std::string>();
    }
  }
  std::uint64_t sample_rate = 16000;
  std::optional<double> threshold;
  if (p.is_object()) {
    auto af = p.find("audio_format");
    if (af != p.end() && af->is_object()) {
      auto sr = af->find("sample_rate");
      if (sr != af->end() && sr->is_number_unsigned()) sample_rate = sr->get<std::uint64_t>();
    }
    auto tc = p.find("transcription_config");
    if (tc != p.end() && tc->is_object()) {
      auto afc = tc->find("audio_filtering_config");
      if (afc != tc->end() && afc->is_object()) {
        auto vt = afc->find("volume_threshold");
        if (vt != afc->end() && vt->is_number()) threshold = vt->get<double>();
      }
    }
  }
  if (threshold)
    return fmt::format("speechmatics: filter_mode={} volume_threshold={:.1f} sample_rate={}", filter_mode, *threshold,
                       sample_rate);
  return fmt::format("speechmatics: filter_mode={} volume_threshold=disabled sample_rate={}", filter_mode, sample_rate);
}

namespace {

std::optional<WavWriter> open_recording(const std::string& wanted) {
  std::error_code ec;
  auto parent = std::filesystem::path(wanted).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  auto created = create_free_file(wanted);
  if (!created) return std::nullopt;
  auto w = start_wav(std::move(created->file), 2, 16000);
  if (!w) return std::nullopt;
  w->path = std::move(created->path);
  return std::move(w.value());
}

// What never left this host for the relay (audio dropped from a full backlog, cut off when a
// connection was reset or still queued at the end; control messages still queued at the end) is
// told to the page once, with how much it was. What left this host counts as streamed: the relay's
// side of a connection reset afterwards may still have lost it, which no one here can see.
void report_stream_loss(const AudioServices& services, const RelayBacklog& b, PipelineState& s) {
  const std::uint64_t frames = frames_not_streamed(b);
  const std::uint64_t texts = texts_not_sent(b);
  if (frames == 0 && texts == 0) return;
  const double seconds = static_cast<double>(frames) * kChunk / 16000.0;
  const std::string messages = fmt::format("{} control message{}", texts, texts == 1 ? "" : "s");
  log::warn(kAudioLogTarget, "{:.1f} s of audio and {} did not reach the relay", seconds, messages);
  log_line(s.outputs.meeting_log,
           fmt::format("stream: {:.1f} s of audio and {} never left this host ({} frames dropped from a full backlog, "
                       "{} cut off when a connection was reset, {} frames and {} still queued at the end)",
                       seconds, messages, b.dropped, b.cut_off, b.frames, messages));
  std::string missing;
  if (frames > 0) missing = fmt::format("{:.1f} s of audio", seconds);
  if (frames > 0 && texts > 0) missing += " and ";
  if (texts > 0) missing += messages;
  emit(services,
       ev::Warning{fmt::format(
           "Transcription is missing {}: the connection to the audio service was too slow or interrupted", missing)});
}

// Finishes the recording and tells the page what became of it. One that lost audio on the way
// to the disk, or is no longer found at its path, says so instead of being announced as saved.
void finish_recording(const AudioServices& services, const CaptureConfig& config, PipelineState& s) {
  WavWriter& w = *s.outputs.recording;
  const std::string& path = w.path;
  if (!still_at_path(w.file.get(), path)) {
    log::warn(kAudioLogTarget, "recording {} is lost: the file was removed or replaced during the capture", path);
    log_line(s.outputs.meeting_log, "wav: lost — the file at " + path + " is no longer the recording");
    emit(services,
         ev::Warning{"Recording lost: " + path + " no longer exists (it was removed or replaced during the capture)"});
  } else if (auto fin = finish_wav(w); !fin) {
    const std::string message = fmt::format("Recording could not be finished: {} ({})", path, fin.error().full());
    log::warn(kAudioLogTarget, "{}", message);
    log_line(s.outputs.meeting_log, "wav: not finished — " + fin.error().full());
    emit(services, ev::Warning{message});
  } else if (w.lost_bytes > 0) {
    const std::string why = w.first_loss.value_or("write error");
    log::warn(kAudioLogTarget, "recording {} lost {} bytes ({:.1f} s): {}", path, w.lost_bytes,
              wav_seconds(w, w.lost_bytes), why);
    log_line(s.outputs.meeting_log, fmt::format("wav: incomplete — {} bytes ({:.1f} s) not written: {}", w.lost_bytes,
                                                wav_seconds(w, w.lost_bytes), why));
    emit(services, ev::Warning{fmt::format("Recording incomplete: {:.1f} s of audio could not be written to {} ({})",
                                           wav_seconds(w, w.lost_bytes), path, why)});
  } else if (config.record_output_path) {
    emit(services, ev::RecordingSaved{path});
  }
  s.outputs.recording.reset();
}

// Stops the capture threads: each gets its stop value first, then both are joined against one
// deadline. A thread stuck in a device call (an ALSA open against a sound server that never
// answers can take 30 s) must not hold the end of the capture: it is left to end on its own.
void stop_threads(std::initializer_list<std::pair<std::optional<CaptureThread>*, std::string_view>> threads,
                  Millis limit) {
  const auto deadline = Clock::now() + limit;
  for (auto [t, what] : threads) {
    if (!*t) continue;
    (*t)->stop_tx.offer(Unit{});
    (*t)->stop_tx.reset();
  }
  for (auto [t, what] : threads) {
    if (!*t) continue;
    const auto left = std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - Clock::now()));
    if (!(*t)->handle.join_for(left)) {
      (*t)->handle.outlive();
      log::warn(kAudioLogTarget, "{} capture thread did not end within {} ms; it ends on its own", what, limit.count());
    }
    t->reset();
  }
}

}  // namespace

net::awaitable<Status> setup_pipeline(const AudioServices& services, const CaptureConfig& config,
                                      RelayConnection connection, CaptureChannels& channels,
                                      net::any_io_executor strand) {
  // 1. Channels.
  auto [mic_frames_tx, mic_frames_rx] = make_bounded<CapturedFrame>(64);
  auto [mic_events_tx, mic_events_rx] = make_unbounded<MicEvent>();
  auto [loop_tx, loop_rx] = make_bounded<CapturedFrame>(64);
  auto [log_tx, log_rx] = make_unbounded<std::string>();

  // 2. Recording.
  std::optional<WavWriter> recording;
  if (config.record_output_path) recording = open_recording(*config.record_output_path);

  // 3. Meeting log.
  std::optional<MeetingLog> mlog;
  const auto started_wall = std::chrono::system_clock::now();
  if (auto dir = services.log_dir ? services.log_dir() : std::nullopt) {
    auto opened = open_meeting_log(*dir, started_wall);
    if (opened) mlog.emplace(std::move(opened.value()));
  }
  if (mlog) {
    write_raw_line(*mlog, "session_id=" + config.session_id);
    write_raw_line(*mlog, "started_at=" + local_time(started_wall, "%m-%d-%H-%M"));
    meeting_log_line(*mlog, "server_url=" + config.server_url);
    meeting_log_line(*mlog, "target_rate_hz=16000");
    if (auto line = provider_settings_line(config)) meeting_log_line(*mlog, *line);
    meeting_log_line(*mlog, "session_config=" + session_config_json(config));
  }

  // 4. Output route.
  // A stop that comes while the sound server is asked leaves the route undetermined.
  const std::optional<RouteProbe> asked = co_await probe_route(services, channels.stop_rx, strand);
  const RouteProbe probe = asked ? *asked : RouteProbe{};
  const bool speakers = probe.route == OutputRoute::Speakers;
  log::info(kAudioLogTarget, "output route at capture start: {}", route_word(probe.route));
  log_line(mlog, fmt::format("output_route={} aec={}", route_word(probe.route), speakers));
  emit(services, ev::OutputRoute{speakers});

  // 5. Audio processor.
  auto processor = create_audio_processor(speakers);
  if (!processor) {
    if (mlog) flush_meeting_log(*mlog);
    co_return processor.error().context("init audio processor");
  }

  // 6. Voice-activity detector.
  VoiceDetector vad;
  if (auto d = create_voice_detector(); d) {
    vad = std::move(d.value());
  } else {
    // Without the detector every chunk counts as no voice, which changes the gate, mute and
    // activity decisions the meeting log records; say so there as well.
    log::warn(kAudioLogTarget, "voice activity detector unavailable: {}", d.error().full());
    log_line(mlog, "vad: unavailable — " + d.error().full());
  }

  // 7. System-audio thread.
  PipelineState s;
  s.lanes.loopback.session_id = config.session_id;
  s.lanes.loopback.source = probe.monitor_source;
  s.lanes.loopback.sender = loop_tx.downgrade();
  if (services.spawn_loopback) {
    auto t = services.spawn_loopback(config.session_id, loop_tx, probe.monitor_source);
    if (t) {
      s.lanes.loopback.thread.emplace(std::move(t.value()));
    } else {
      log::warn(kAudioLogTarget, "loopback capture could not start: {}", t.error().full());
      log_line(mlog, "loopback: could not start — " + t.error().full());
    }
  }
  loop_tx.reset();  // the thread holds the only strong sender

  // 8. Microphone thread.
  s.lanes.mic.session_id = config.session_id;
  s.lanes.mic.frames_tx = mic_frames_tx;
  s.lanes.mic.events_tx = mic_events_tx;
  s.lanes.mic.device = config.mic_device;
  if (services.spawn_mic) {
    auto t = services.spawn_mic(config.session_id, mic_frames_tx, mic_events_tx, config.mic_device, MicPath::Alsa);
    if (!t) {
      stop_threads({{&s.lanes.loopback.thread, "system-audio"}}, services.limits.joins);
      if (mlog) flush_meeting_log(*mlog);
      co_return t.error();
    }
    s.lanes.mic.thread.emplace(std::move(t.value()));
  }

  // 9. State.
  const auto now = Clock::now();
  s.lanes.mic.heard_at = s.lanes.loopback.heard_at = now;
  s.lanes.loopback_rx.emplace(std::move(loop_rx));
  s.lanes.mic_samples.reserve(3200);
  s.lanes.loopback_samples.reserve(3200);
  s.processing.processor = std::move(processor.value());
  s.processing.aec_on = speakers;
  s.processing.vad = std::move(vad);
  s.processing.echo_meter_route = probe.route;
  s.watchdog.started_at = s.stats.stream_started_at = now;
  s.lanes.route_deadline = now + services.limits.route_every;
  s.outputs.recording = std::move(recording);
  s.outputs.meeting_log = std::move(mlog);

  // 10. The loop.
  LoopContext ctx{config, channels, s,        mic_frames_rx, mic_events_rx,
                  log_tx, log_rx,   services, strand,        lane_env(services)};
  ctx.backlog.most_frames =
      std::max<std::size_t>(1, static_cast<std::size_t>(services.limits.backlog.count()) * 16 / kChunk);
  // A loop ended by an exception still finishes the recording, the log and the threads below.
  Status result = Ok{};
  try {
    result = co_await pipeline_loop(ctx, std::move(connection));
  } catch (...) {
    result = Error("pipeline loop failed: " + exception_text(std::current_exception()));
  }

  report_stream_loss(services, ctx.backlog, s);
  // 11. Recording.
  if (s.outputs.recording) finish_recording(services, config, s);
  // 12. Echo summary.
  write_echo_summary(s.processing.echo_meter, s.processing.echo_meter_route, s.lanes.mic.path, s.outputs.meeting_log);
  // 13. Footer.
  if (s.outputs.meeting_log) {
    auto& m = *s.outputs.meeting_log;
    meeting_log_line(m, fmt::format("totals: bytes_sent={} non_silent_bytes_sent={}", s.stats.total_bytes,
                                    s.stats.total_non_silent_bytes));
    meeting_log_line(m, fmt::format("outcome: {}", result.ok() ? "ok" : "error"));
    write_raw_line(m, "--- session end ---");
    write_raw_line(m, "ended_at=" + local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S"));
    write_raw_line(
        m, fmt::format("duration_seconds={:.1f}", std::chrono::duration<double>(Clock::now() - m.opened_at).count()));
    flush_meeting_log(m);
  }
  // 14. Capture threads: microphone first, then system audio, joined against one deadline.
  // A named reference: clang 14 refuses to capture a structured binding.
  auto& frames_rx = mic_frames_rx;
  auto shut_down = [&] {
    frames_rx.close();
    if (s.lanes.loopback_rx) s.lanes.loopback_rx->close();
    stop_threads({{&s.lanes.mic.thread, "microphone"}, {&s.lanes.loopback.thread, "system-audio"}},
                 services.limits.joins);
  };
  co_await off_runtime(services, std::move(shut_down));
  co_return result;
}

net::awaitable<void> run_pipeline(std::shared_ptr<const AudioServices> services, CaptureConfig config,
                                  RelayConnection connection, CaptureChannels channels,
                                  std::shared_ptr<CaptureSlot> slot, std::uint64_t generation,
                                  net::any_io_executor strand, std::shared_ptr<std::promise<void>> finished) {
  const std::string session = config.session_id;
  // The slot is cleared and `stopped` emitted however the set-up ends, an exception included.
  Status r = Ok{};
  try {
    r = co_await setup_pipeline(*services, config, std::move(connection), channels, strand);
  } catch (...) {
    r = Error("pipeline failed: " + exception_text(std::current_exception()));
  }
  std::optional<std::string> reason;
  if (!r) {
    log::error(kAudioLogTarget, "pipeline error: {}", r.error().full());
    reason = r.error().full();
  }
  {
    std::optional<ActiveCapture> dropped;
    std::lock_guard lock(slot->mutex);
    if (slot->capture && slot->capture->generation == generation) {
      dropped = std::move(slot->capture);
      slot->capture.reset();
    }
  }
  log::info(kAudioLogTarget, "audio_stop; session={}", session);
  emit(*services, ev::Stopped{reason});
  if (finished) finished->set_value();
}

}  // namespace quenzar::audio
