#include "apps/desktop/audio/audio_wiring.hpp"

#include "apps/desktop/audio/loopback/linux.hpp"
#include "apps/desktop/audio/mic.hpp"
#include "apps/desktop/audio/output_route.hpp"
#include "platform/pulse/pulse.hpp"
#include "apps/desktop/audio/supervision.hpp"

namespace quenzar::audio {

std::shared_ptr<const AudioServices> program_audio_services(EmitEvent emit,
                                                            std::function<std::optional<std::string>()> log_dir,
                                                            bool verbose, boost::asio::any_io_executor blocking) {
  auto s = std::make_shared<AudioServices>();
  s->blocking = std::move(blocking);
  s->emit = emit;
  s->log_dir = std::move(log_dir);
  s->verbose = verbose;
  s->probe_route = [] { return probe_output_route(); };
  s->pulse_reachable = [] {
    auto conn = pulse::pulse_connect();
    if (!conn) return false;
    pulse::disconnect_pulse(conn.value());
    return true;
  };
  s->spawn_mic = [](const std::string& id, Sender<Samples> frames, Sender<MicEvent> events,
                    std::optional<std::string> device, MicPath path) {
    return spawn_mic_capture(id, std::move(frames), std::move(events), std::move(device), path);
  };
  s->spawn_loopback = [](const std::string& id, Sender<Samples> frames, std::optional<std::string> source) {
    return spawn_loopback(id, std::move(frames), std::move(source));
  };
  auto env = std::make_shared<LaneEnv>(real_lane_env(emit));
  s->lanes.on_mic_event = [env](PipelineState& st, const AudioServices&, const MicEvent& e) {
    on_mic_event(st, *env, e);
  };
  s->lanes.on_mic_frame = [env](PipelineState& st, const AudioServices&, Samples f) { on_mic_frame(st, *env, f); };
  s->lanes.on_loopback = [env](PipelineState& st, const AudioServices&, std::optional<Samples> f) {
    on_loopback(st, *env, f);
  };
  s->lanes.on_route_timer = [env](PipelineState& st, const AudioServices&, const RouteProbe& probe) {
    on_route_probe(st, *env, probe);
  };
  return s;
}

}  // namespace quenzar::audio
