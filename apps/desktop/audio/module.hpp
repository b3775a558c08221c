#pragma once
// The audio area as a module: the managed AudioState, the capture services wired to the real
// devices, and the audio commands. Task commands are coroutines on the program's runtime: a call
// waiting on a relay, a channel or a timer holds no thread.
#include "apps/desktop/audio/audio_services.hpp"
#include "apps/desktop/core/module.hpp"

#include <memory>

namespace quenzar::audio {

// With `services` (tests), captures use them instead of the real devices.
core::Module module(std::shared_ptr<const AudioServices> services = nullptr);

}  // namespace quenzar::audio
