#pragma once
// The audio commands for a dispatcher whose task bodies answer synchronously: each call runs the
// command's coroutine on the audio executor and waits for its answer. The audio executor is a
// small pool of its own, so a dispatcher thread that waits here never starves the capture it
// waits for (the capture's own tasks, its relay connection and reader run there too).
#include "commands.hpp"

namespace quenzar::audio {

boost::asio::any_io_executor audio_executor();

Status run_audio_start(std::shared_ptr<AudioState> state, CaptureConfig config,
                       std::shared_ptr<const AudioServices> services);
void run_audio_stop(std::shared_ptr<AudioState> state);
void run_audio_send_control(std::shared_ptr<AudioState> state, nlohmann::json message);

}  // namespace quenzar::audio
