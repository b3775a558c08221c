#pragma once
// Whether the desktop plays through loudspeakers (echo cancellation wanted) or through
// something worn on the head, judged from the default sink.
#include "platform/pulse/pulse.hpp"
#include "apps/desktop/audio/route_probe.hpp"

namespace quenzar::audio {

// The decision alone: port type first, then port name, then form factor.
OutputRoute decide_output_route(const pulse::SinkRouteInfo& sink);

// Asks the server about its default sink. Never fails: any failure gives (absent, Isolated).
RouteProbe probe_output_route();

}  // namespace quenzar::audio
