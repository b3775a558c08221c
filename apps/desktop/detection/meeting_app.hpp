#pragma once
// The records the detector reports to the interface. Plain values, any thread.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quenzar::detection {

// One detected meeting application: the payload of every meeting-app event.
struct MeetingApp {
  std::string app;        // display name ("Zoom", or the service a browser shows, "Google Meet")
  std::string bundle_id;  // the known-process key ("zoom", "chrome")
  std::uint32_t pid = 0;
  std::optional<std::string> url;
  bool operator==(const MeetingApp&) const = default;
};

struct MeetingAppSnapshot {
  MeetingApp app;
  bool mic_engaged = false;
};

// {"app", "bundle_id", "pid", "url"}; a missing URL is null.
nlohmann::ordered_json to_json(const MeetingApp& m);
// The same plus "mic_engaged".
nlohmann::ordered_json to_json(const MeetingAppSnapshot& s);

}  // namespace quenzar::detection
