#pragma once
// What a capture needs from the rest of the program, passed in so that tests can stand in for
// devices, PulseAudio and the application.
#include "apps/desktop/audio/audio_event.hpp"
#include "apps/desktop/audio/capture_thread.hpp"
#include "apps/desktop/audio/pipeline_state.hpp"
#include "apps/desktop/audio/route_probe.hpp"
#include "apps/desktop/audio/time_limits.hpp"

#include "platform/webview/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace quenzar::audio {

using SpawnMic =
    std::function<Result<CaptureThread>(const std::string& session_id, Sender<CapturedFrame> frames,
                                        Sender<MicEvent> events, std::optional<std::string> device, MicPath path)>;
using SpawnLoopback = std::function<Result<CaptureThread>(const std::string& session_id, Sender<CapturedFrame> frames,
                                                          std::optional<std::string> source)>;

struct AudioServices {
  EmitEvent emit;
  // Both ask the sound server and can wait on it (bounded): the pipeline calls them through
  // `blocking`, so no runtime thread waits.
  ProbeOutputRoute probe_route;
  std::function<bool()> pulse_reachable;
  boost::asio::any_io_executor blocking;
  SpawnMic spawn_mic;
  SpawnLoopback spawn_loopback;
  // The application's log directory (meeting logs); nothing when it cannot be resolved.
  std::function<std::optional<std::string>()> log_dir;
  bool verbose = false;
  CaptureLimits limits;
};

// Runs `f` (which may wait: joins, the sound server) on the blocking pool.
template <class F>
boost::asio::awaitable<void> off_runtime(const AudioServices& s, F f) {
  co_await fw::run_blocking(s.blocking, std::move(f));
}

inline void emit(const AudioServices& s, const AudioEvent& e) {
  if (s.emit) s.emit(e);
}

}  // namespace quenzar::audio
