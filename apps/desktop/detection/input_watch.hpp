#pragma once
// The default-input watch: tells the interface which recording device is the desktop's default
// input and whether it is a meeting program's virtual microphone ("audio-route-changed"), each
// time its name changes. It waits on PulseAudio's server and source events for at most 2 s at a
// time, so it notices a stop within that, and asks for the default input again only after an
// event, a new connection or a query that got no answer; without a server it tries every 2 s.
// Threading: watch_default_input is a thread body; the sink must not wait (see detector_loop.hpp).
#include "apps/desktop/detection/detector_loop.hpp"
#include "apps/desktop/detection/detector_state.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace quenzar::detection {

inline constexpr std::string_view kAudioRouteChanged = "audio-route-changed";
inline constexpr std::chrono::milliseconds kInputWatchWait{2000};

struct AudioRoute {
  std::string device_name;  // the description, or the name when there is none
  bool is_virtual = false;
};

nlohmann::ordered_json to_json(const AudioRoute& route);

// Returns when `generation` is no longer the running one.
void watch_default_input(MeetingDetectorState& state, std::uint64_t generation, const EventSink& emit);

}  // namespace quenzar::detection
