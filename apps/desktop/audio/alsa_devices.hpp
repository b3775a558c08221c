#pragma once
// The ALSA host's devices as the microphone capture and the device lists see them: the PCM
// names ALSA's hints list, kept when the device opens in that direction and offers at least one
// configuration. Errors carry ALSA's text. Threading: any thread; opening a device can wait on
// the sound server behind it (ALSA's PulseAudio plugin has no time limit), so callers that must
// not block bound the call themselves.
#include "platform/base/result.hpp"

#include <string>
#include <vector>

namespace quenzar::audio {

enum class DeviceDirection { Input, Output };

// The hint names for a direction, in ALSA's order (hints marked for the other direction only are
// left out; duplicates stay).
Result<std::vector<std::string>> alsa_hint_names(DeviceDirection direction);

// Whether the PCM opens in that direction (without waiting for a busy device) and offers a
// configuration.
bool alsa_offers_configuration(const std::string& name, DeviceDirection direction);

// The hint names that offer a configuration: the input or output devices, in ALSA's order.
Result<std::vector<std::string>> alsa_device_names(DeviceDirection direction);

}  // namespace quenzar::audio
