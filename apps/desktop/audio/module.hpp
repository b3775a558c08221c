#pragma once
// The audio area as a module: the managed AudioState, the capture services wired to the real
// devices, and the audio commands. Task commands are coroutines on the program's runtime: a call
// waiting on a relay, a channel or a timer holds no thread.
#include "apps/desktop/core/module.hpp"

namespace quenzar::audio {

core::Module module();

}  // namespace quenzar::audio
