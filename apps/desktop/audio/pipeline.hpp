#pragma once
// One capture from its first relay connection to its end.
#include "apps/desktop/audio/audio_state.hpp"
#include "apps/desktop/audio/loop_context.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace quenzar::audio {

// Builds everything the capture needs, runs the loop, then finishes the recording and the
// meeting log and stops the capture threads. Runs on `strand` (the connection's).
boost::asio::awaitable<Status> setup_pipeline(const AudioServices& services, const CaptureConfig& config,
                                              RelayConnection connection, CaptureChannels& channels,
                                              boost::asio::any_io_executor strand);

// The pipeline task: setup_pipeline, then clears the slot if it still holds this capture, emits
// `stopped` and fulfils `finished`.
boost::asio::awaitable<void> run_pipeline(std::shared_ptr<const AudioServices> services, CaptureConfig config,
                                          RelayConnection connection, CaptureChannels channels,
                                          std::shared_ptr<CaptureSlot> slot, std::uint64_t generation,
                                          boost::asio::any_io_executor strand,
                                          std::shared_ptr<std::promise<void>> finished);

// The "session_config=" object of the meeting log (no token).
std::string session_config_json(const CaptureConfig& config);
// The "speechmatics: ..." line, when the relay is speechmatics and provider settings are given.
std::optional<std::string> provider_settings_line(const CaptureConfig& config);

}  // namespace quenzar::audio
