#pragma once
// The four audio commands of the web interface, as plain functions: the dispatcher hands them the
// managed AudioState, the services (event emitter, devices, PulseAudio, log directory) and the
// runtime's executor.
#include "apps/desktop/audio/audio_services.hpp"
#include "apps/desktop/audio/audio_state.hpp"
#include "apps/desktop/audio/capture_config.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace quenzar::audio {

// Ok (answer null) or the error whose message the dispatcher answers as kind "unknown".
boost::asio::awaitable<Status> audio_start(std::shared_ptr<AudioState> state, CaptureConfig config,
                                           std::shared_ptr<const AudioServices> services,
                                           boost::asio::any_io_executor executor);
boost::asio::awaitable<void> audio_stop(std::shared_ptr<AudioState> state, boost::asio::any_io_executor executor);
boost::asio::awaitable<void> audio_send_control(std::shared_ptr<AudioState> state, nlohmann::json message,
                                                boost::asio::any_io_executor executor);
// Runs at once; never waits.
void audio_update_token(AudioState& state, const std::string& token);

// The exit path: stops a running capture and waits at most `limit` for every pipeline that has not
// finished yet (the running one, and any stopped or replaced one still writing its recording and
// meeting log). False when one did not finish in time.
bool stop_capture_and_wait(AudioState& state, std::chrono::milliseconds limit);

}  // namespace quenzar::audio
