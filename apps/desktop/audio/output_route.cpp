// Judging the output route (loudspeakers or something worn on the head) from the default sink.
#include "apps/desktop/audio/output_route.hpp"
#include "platform/base/text.hpp"

#include <pulse/def.h>

#include <algorithm>
#include <cctype>

namespace quenzar::audio {

// Classifies the default sink in two steps: one function fetches its details over a connection
// opened for that single probe, the other turns them into a route. Each clue is consulted only if
// the earlier ones settled nothing, and a sink that none of them settles counts as Isolated.
OutputRoute decide_output_route(const pulse::SinkRouteInfo& sink) {
  switch (sink.active_port_type) {
    case PA_DEVICE_PORT_TYPE_HEADPHONES:
    case PA_DEVICE_PORT_TYPE_HEADSET:
    case PA_DEVICE_PORT_TYPE_HANDSET:
    case PA_DEVICE_PORT_TYPE_EARPIECE:
    case PA_DEVICE_PORT_TYPE_HANDSFREE:
      return OutputRoute::Headphones;
    case PA_DEVICE_PORT_TYPE_SPEAKER:
      return OutputRoute::Speakers;
    // Other types, such as line or HDMI, decide nothing by themselves; the port name is tried
    // next.
    default:
      break;
  }
  std::string port = sink.active_port_name.value_or("");
  std::transform(port.begin(), port.end(), port.begin(), [](char c) { return base::ascii_lower(c); });
  // Substring search: "analog-output-headphones" matches "headphone" below. A name holding both
  // words gives Speakers, as this test runs first.
  if (port.find("speaker") != std::string::npos) return OutputRoute::Speakers;
  if (port.find("headphone") != std::string::npos || port.find("headset") != std::string::npos)
    return OutputRoute::Headphones;
  if (!sink.form_factor) return OutputRoute::Isolated;
  const std::string& ff = *sink.form_factor;
  // Unlike the port name, the form factor must match whole and in lower case.
  if (ff == "speaker") return OutputRoute::Speakers;
  if (ff == "headphone" || ff == "headset" || ff == "handset" || ff == "hands-free") return OutputRoute::Headphones;
  return OutputRoute::Isolated;
}

RouteProbe probe_output_route() {
  auto conn = pulse::pulse_connect();
  if (!conn) return {};
  auto sink = pulse::default_sink_name(conn.value());
  if (!sink || !sink.value()) return {};
  auto info = pulse::sink_route_info(conn.value(), *sink.value());
  pulse::disconnect_pulse(conn.value());
  // Either the query failed or it succeeded without a sink.
  if (!info || !info.value()) return {};
  const pulse::SinkRouteInfo& s = *info.value();
  return RouteProbe{s.monitor_source_name, decide_output_route(s)};
}

}  // namespace quenzar::audio
