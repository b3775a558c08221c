// The program's capture services: the real capture threads, the PulseAudio probes and the lane supervision.
#include "apps/desktop/audio/audio_wiring.hpp"

#include "apps/desktop/audio/loopback/linux.hpp"
#include "apps/desktop/audio/mic.hpp"
#include "apps/desktop/audio/output_route.hpp"
#include "platform/pulse/pulse.hpp"

namespace quenzar::audio {

// The lambdas capture nothing, so the returned services hold only what is stored in their own
// fields. The limits are not set here and keep CaptureLimits' defaults.
std::shared_ptr<const AudioServices> program_audio_services(EmitEvent emit,
                                                            std::function<std::optional<std::string>()> log_dir,
                                                            bool verbose, boost::asio::any_io_executor blocking) {
  auto s = std::make_shared<AudioServices>();
  s->blocking = std::move(blocking);
  s->emit = emit;
  s->log_dir = std::move(log_dir);
  s->verbose = verbose;
  s->probe_route = [] { return probe_output_route(); };
  // Opens a new connection on each call and closes it at once, so the answer holds only for that
  // moment and no connection is kept.
  s->pulse_reachable = [] {
    auto conn = pulse::pulse_connect();
    if (!conn) return false;
    pulse::disconnect_pulse(conn.value());
    return true;
  };
  // The channel ends are moved on to the capture, so this lambda keeps no sender that would hold a
  // channel open.
  s->spawn_mic = [](const std::string& id, Sender<CapturedFrame> frames, Sender<MicEvent> events,
                    std::optional<std::string> device, MicPath path) {
    return spawn_mic_capture(id, std::move(frames), std::move(events), std::move(device), path);
  };
  s->spawn_loopback = [](const std::string& id, Sender<CapturedFrame> frames, std::optional<std::string> source) {
    return spawn_loopback(id, std::move(frames), std::move(source));
  };
  // Converts to a pointer to const: holders share one set of services and cannot change it through
  // this pointer.
  return s;
}

}  // namespace quenzar::audio
