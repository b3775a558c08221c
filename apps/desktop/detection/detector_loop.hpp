#pragma once
// The detector loop: every cycle one scan (without the lock), then under the lock the tables are
// compared with it and the meeting-app events sent. The bookkeeping is a pure function over the
// tables so its rules can be checked cycle by cycle.
// Threading: run_meeting_detector is a thread body; events go to a sink that never waits (the
// program's sink posts to the main thread), because they are sent while the lock is held.
#include "apps/desktop/detection/detector_state.hpp"
#include "apps/desktop/detection/meeting_app.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quenzar::detection {

inline constexpr std::string_view kMeetingAppDetected = "meeting-app-detected";
inline constexpr std::string_view kMeetingAppUpdated = "meeting-app-updated";
inline constexpr std::string_view kMicEngaged = "meeting-app-mic-engaged";
inline constexpr std::string_view kMicReleased = "meeting-app-mic-released";
inline constexpr std::string_view kMeetingAppEnded = "meeting-app-ended";
inline constexpr std::string_view kSlackHuddleEnded = "slack-huddle-ended";

inline constexpr std::uint32_t kBrowserMissLimit = 20;
inline constexpr std::uint32_t kAppMissLimit = 3;
inline constexpr std::uint32_t kMicReleaseCycles = 3;
inline constexpr std::chrono::milliseconds kDetectorPeriod{3000};

struct DetectorEvent {
  std::string_view name;
  MeetingApp app;
  bool operator==(const DetectorEvent&) const = default;
};

struct ScanResult {
  std::vector<MeetingApp> apps;    // in scan order
  std::set<std::string> mic_keys;  // keys found recording from a microphone
};

// One cycle's bookkeeping: updates `tables` with a scan and returns the events to send, in order.
std::vector<DetectorEvent> apply_scan(DetectorTables& tables, const ScanResult& scan);

using EventSink = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
using ScanFn = std::function<ScanResult()>;

// The thread body for one generation. `make_scan` runs on the thread and gives the function that
// scans (it owns the detector context, which thus never leaves the thread). Returns when the
// generation is no longer current; a cycle under way at that moment drops its updates and events.
void run_meeting_detector(MeetingDetectorState& state, std::uint64_t generation,
                          const std::function<ScanFn()>& make_scan, const EventSink& emit,
                          std::chrono::milliseconds period = kDetectorPeriod);

// The snapshot of announced applications, by bundle id; the latest meeting URL wins over a
// record without one.
std::vector<MeetingAppSnapshot> snapshot_of(const DetectorTables& tables);

// What a stop forgets (the release counts stay: they are only read for engaged keys).
void forget_detections(DetectorTables& tables);

}  // namespace quenzar::detection
