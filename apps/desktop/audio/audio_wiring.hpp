#pragma once
// The capture services of the running program: real microphone and system-audio threads,
// the PulseAudio output-route probe and the lane supervision with reopen and restart.
#include "apps/desktop/audio/audio_services.hpp"

#include <memory>

namespace quenzar::audio {

std::shared_ptr<const AudioServices> program_audio_services(EmitEvent emit,
                                                            std::function<std::optional<std::string>()> log_dir,
                                                            bool verbose, boost::asio::any_io_executor blocking);

}  // namespace quenzar::audio
