#pragma once
// Whether the desktop plays through loudspeakers (echo cancellation wanted) or through
// something worn on the head, judged from the default sink.
#include "audio/pulse.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quenzar::audio {

// `Isolated` also stands for "could not tell".
enum class OutputRoute { Speakers, Headphones, Isolated };

std::string_view route_word(OutputRoute route);

struct RouteProbe {
  std::optional<std::string> monitor_source;
  OutputRoute route = OutputRoute::Isolated;
};

// The decision alone: port type first, then port name, then form factor.
OutputRoute decide_output_route(const SinkRouteInfo& sink);

// Asks the server about its default sink. Never fails: any failure gives (absent, Isolated).
RouteProbe probe_output_route();

}  // namespace quenzar::audio
