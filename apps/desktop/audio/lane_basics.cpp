/*
 * Applies what the capture threads and the route probe deliver to the shared PipelineState. Mic
 * and loopback samples are appended to their lanes, while openings, failures and route changes
 * update the capture state and are reported to the log, the meeting log or the page.
 * basic_lane_handlers hands these functions out as one set. The two awaitable questions at the end
 * run on the blocking pool when there is one.
 */
#include "apps/desktop/audio/audio_services.hpp"
#include "apps/desktop/audio/relay_reader.hpp"

#include "platform/log/log.hpp"
#include "platform/webview/runtime.hpp"

#include <fmt/format.h>

namespace quenzar::audio {

namespace net = boost::asio;

namespace {

void on_mic_event(PipelineState& s, const AudioServices& services, const MicEvent& e) {
  if (auto* opened = std::get_if<MicOpened>(&e)) {
    log_line(s.meeting_log, format_mic_path(opened->path));
    s.mic_capture.event_seen = true;
    s.mic_capture.path = opened->path;
    return;
  }
  // An event that is not MicOpened has to be MicFailed; std::get throws on anything else.
  const auto& failed = std::get<MicFailed>(e);
  log::warn(kAudioLogTarget, "microphone capture failed: {}", failed.message);
  log_line(s.meeting_log, "mic: capture failed — " + failed.message);
  emit(services, ev::MicrophoneFailed{"Microphone capture failed: " + failed.message});
  auto& m = s.mic_capture;
  m.event_seen = true;
  m.mode = MicMode::Down;
  // Cleared so that a later echo summary does not describe a microphone that is no longer open.
  m.path.reset();
  // Stops at the maximum, since wrapping to 0 would look like no failures at all.
  m.failures = m.failures == UINT32_MAX ? m.failures : m.failures + 1;
  m.failed_at = Clock::now();
}

void on_mic_frame(PipelineState& s, const AudioServices&, Samples frame) {
  s.mic_capture.last_frame_at = Clock::now();
  // Loopback frames raise this count and a mic frame clears it, so it tells how much system audio
  // has arrived since the microphone last delivered.
  s.mic_capture.gap_samples = 0;
  s.mic_lane.insert(s.mic_lane.end(), frame.begin(), frame.end());
}

void on_loopback(PipelineState& s, const AudioServices& services, std::optional<Samples> frame) {
  auto& l = s.loopback_capture;
  // An empty optional marks the end of the capture. The receiver is dropped and the watchdog is
  // disarmed, marked as done.
  if (!frame) {
    emit(services, ev::LoopbackFailed{"System audio capture failed. Go to System Settings."});
    s.watchdog_armed = false;
    s.watchdog_done = true;
    s.loopback_rx.reset();
    l.failures = l.failures == UINT32_MAX ? l.failures : l.failures + 1;
    l.failed_at = Clock::now();
    l.failed = true;
    log_line(s.meeting_log, "loopback: capture ended");
    return;
  }
  // Any frame clears the count, so it covers only failures with no audio in between.
  l.failures = 0;
  if (!l.first_frame_seen) {
    log::info(kAudioLogTarget, "[pipeline] first loopback data arrived: {} samples", frame->size());
    log_line(s.meeting_log, "loopback: first frame received");
    l.first_frame_seen = true;
  }
  auto& gap = s.mic_capture.gap_samples;
  // Tests the remaining room before adding, so the sum saturates instead of wrapping.
  gap = gap > UINT64_MAX - frame->size() ? UINT64_MAX : gap + frame->size();
  s.loopback_lane.insert(s.loopback_lane.end(), frame->begin(), frame->end());
}

void on_route_timer(PipelineState& s, const AudioServices& services, const RouteProbe& probe) {
  s.route_deadline = Clock::now() + std::chrono::seconds(5);
  if (probe.route != s.echo_meter_route) {
    // The summary has to be written before the reset, while the meter and its route still belong
    // together; levels from two routes are never mixed in one meter.
    write_echo_summary(s.echo_meter, s.echo_meter_route, s.mic_capture.path, s.meeting_log);
    s.echo_meter = EchoMeter();
    s.echo_meter_route = probe.route;
  }
  const bool on = probe.route == OutputRoute::Speakers;
  // Echo cancellation is on for speakers only, so a change between two other routes restarts the
  // meter but leaves this block out.
  if (on != s.aec_on) {
    log::info(kAudioLogTarget, "output route changed to {} — aec={}", route_word(probe.route), on);
    log_line(s.meeting_log, fmt::format("output_route={} aec={}", route_word(probe.route), on));
    // Recorded before the processor is configured, so a failed attempt is not repeated at the next
    // tick while the route stays the same.
    s.aec_on = on;
    if (s.processor.apm) {
      // The processor keeps its previous echo setting; the chunks still flow, so say so and go on.
      if (auto st = configure_audio_processor(s.processor, on); !st.ok())
        log::warn(kAudioLogTarget, "aec={} not applied: {}", on, st.error().full());
    }
    emit(services, ev::OutputRoute{on});
  }
}

}  // namespace

net::awaitable<RouteProbe> probe_route(const AudioServices& s) {
  if (!s.probe_route) co_return RouteProbe{};
  // Without a pool the probe runs right here and blocks the calling thread until it answers.
  if (!s.blocking) co_return s.probe_route();
  co_return co_await fw::run_blocking(s.blocking, s.probe_route);
}

net::awaitable<bool> pulse_reachable(const AudioServices& s) {
  // With no way to ask, the answer is that the server is not reachable.
  if (!s.pulse_reachable) co_return false;
  if (!s.blocking) co_return s.pulse_reachable();
  co_return co_await fw::run_blocking(s.blocking, s.pulse_reachable);
}

// Filled by position, so the order has to follow the members of LaneHandlers.
LaneHandlers basic_lane_handlers() { return {on_mic_event, on_mic_frame, on_loopback, on_route_timer}; }

}  // namespace quenzar::audio
