#pragma once
// What the pipeline loop and the reconnect policy share for one capture.
#include "apps/desktop/audio/audio_services.hpp"
#include "apps/desktop/audio/capture_config.hpp"
#include "apps/desktop/audio/channel_async.hpp"
#include "apps/desktop/audio/relay_backlog.hpp"
#include "apps/desktop/audio/relay_reader.hpp"
#include "apps/desktop/audio/relay_request.hpp"
#include "apps/desktop/audio/supervision.hpp"
#include "apps/desktop/audio/watch.hpp"
#include "platform/websocket/client.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/any_io_executor.hpp>

namespace quenzar::audio {

using RelayConnection = websocket::Connection;

// The receiving ends of the capture's command channels (the senders sit in AudioState).
struct CaptureChannels {
  Receiver<Unit> stop_rx;
  Receiver<nlohmann::json> control_rx;
  WatchReceiver<std::string> token_rx;
};

struct LoopContext {
  const CaptureConfig& config;
  CaptureChannels& channels;
  PipelineState& state;
  Receiver<CapturedFrame>& mic_frames_rx;
  Receiver<MicEvent>& mic_events_rx;
  Sender<std::string>& log_tx;
  Receiver<std::string>& log_rx;
  const AudioServices& services;
  boost::asio::any_io_executor strand;
  LaneEnv lanes;  // the lane supervision's view of the services
  Clock::time_point session_started_at = Clock::now();
  std::uint32_t reconnect_count = 0;
  // Whether the sound server answered when the last session began; chunks kept while no session
  // runs are judged with it (a fresh "no" would blame silence on system-audio capture).
  bool pulse_ok = false;
  // What the relay has yet to be sent, across sessions; the caller sets its bound.
  RelayBacklog backlog{};
};

// The output route, and whether the sound server answers, asked on the blocking pool so that no
// runtime thread waits. Nothing once a stop is pending: its answer is not waited for.
boost::asio::awaitable<std::optional<RouteProbe>> probe_route(const AudioServices& s, Receiver<Unit>& stop,
                                                              boost::asio::any_io_executor strand);
boost::asio::awaitable<std::optional<bool>> pulse_reachable(const AudioServices& s, Receiver<Unit>& stop,
                                                            boost::asio::any_io_executor strand);

// Runs sessions until the capture is stopped (Ok) or the service stays unreachable (the error).
boost::asio::awaitable<Status> pipeline_loop(LoopContext& c, RelayConnection first);

enum class DrainEnd { Stopped, Deadline, Ready };

// While no session runs: keeps the lanes, events and recording going (frames wait in the backlog
// for the next session) until a stop, the deadline, or (when given) `ready` has something.
template <class T>
boost::asio::awaitable<DrainEnd> drain_until(LoopContext& c, Clock::time_point deadline, Receiver<T>* ready);

// After a failed session: a new connection, nothing when stopped, or the final error.
boost::asio::awaitable<Result<std::optional<RelayConnection>>> on_session_error(LoopContext& c);

std::string hello_message(const CaptureConfig& config);

}  // namespace quenzar::audio
