#pragma once
// The default input's mute state and the reachability of the sound server, each in one short
// exchange of its own: connect, ask, disconnect (the connection is released on every path).
// Errors are the texts of pulse.hpp plus "pulse: no default source" and
// "pulse: no source <name> to mute". Threading: blocks the caller for at most about 1.5 s.
#include "platform/base/result.hpp"

#include <optional>

namespace quenzar::pulse {

// The mute flag of the server's default source; absent when anything fails on the way.
std::optional<bool> default_source_muted();

// Clears the mute flag of the server's default source.
Status unmute_default_source();

// Whether a connection to the server can be made (it is closed again at once).
bool pulse_reachable();

}  // namespace quenzar::pulse
