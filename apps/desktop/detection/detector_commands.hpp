#pragma once
// The bodies of the detector's commands over its shared state. Start and stop only flip the
// running flag and bump the generation, so they never wait; the snapshot copies the tables.
// Errors are CommandErrors of kind meetingDetection. Any thread.
#include "apps/desktop/core/command_error.hpp"
#include "apps/desktop/detection/detector_state.hpp"
#include "platform/base/result.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quenzar::detection {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// What a start needs: a way to start a detached thread of a given name, and the two thread bodies of
// a generation.
struct DetectorWorkers {
  std::function<Status(std::string name, std::function<void()> body)> spawn;
  std::function<void(std::uint64_t generation)> loop;
  std::function<void(std::uint64_t generation)> watch;
};

// Starts the detector loop and the input watch unless detection runs already. When a thread
// cannot be started the run is abandoned as by a stop (a thread already started ends) and the
// error answered.
Result<Ok, core::CommandError> start_meeting_detection(MeetingDetectorState& state, const DetectorWorkers& workers);

// Clears the running flag and forgets what was detected; the threads end by themselves.
Result<Ok, core::CommandError> stop_meeting_detection(MeetingDetectorState& state);

// The announced applications, by bundle id.
Result<std::vector<MeetingAppSnapshot>, core::CommandError> get_meeting_detector_snapshot(MeetingDetectorState& state);

}  // namespace quenzar::detection
