#pragma once
// Where the desktop plays its sound, as the pipeline needs to know it. The PulseAudio probe
// itself lives with the PulseAudio helpers; the pipeline only calls through this interface.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::audio {

enum class OutputRoute { Speakers, Headphones, Isolated };

inline std::string_view route_word(OutputRoute r) {
  switch (r) {
    case OutputRoute::Speakers:
      return "speakers";
    case OutputRoute::Headphones:
      return "headphones";
    case OutputRoute::Isolated:
      return "isolated";
  }
  return "isolated";
}

struct RouteProbe {
  std::optional<std::string> monitor_source;  // the default sink's monitor source
  OutputRoute route = OutputRoute::Isolated;
};

// Never fails: when it cannot tell, the route is Isolated without a monitor source.
using ProbeOutputRoute = std::function<RouteProbe()>;

}  // namespace quenzar::audio
