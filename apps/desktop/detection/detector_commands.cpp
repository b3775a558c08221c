// Start, stop and snapshot of the meeting detector over its shared state; a start launches the loop
// and the default-input watch of a new run.
#include "apps/desktop/detection/detector_commands.hpp"

#include "apps/desktop/detection/detector_loop.hpp"

#include <memory>

namespace quenzar::detection {

namespace {

using core::CommandError;
using core::CommandErrorKind;

CommandError detection_error(std::string message) { return {CommandErrorKind::MeetingDetection, std::move(message)}; }

// Ends the current run: no thread of it changes anything from here on.
void end_run(DetectorLock& lock) {
  lock->running = false;
  ++lock->generation;
  forget_detections(lock->tables);
  lock->changed.notify_all();
}

}  // namespace

Result<Ok, CommandError> start_meeting_detection(MeetingDetectorState& state, const DetectorWorkers& workers) {
  std::uint64_t generation;
  {
    DetectorLock lock(state);
    if (lock->poisoned) return detection_error(std::string(kPoisonedLock));
    if (lock->running) return Ok{};
    lock->running = true;
    generation = ++lock->generation;
    lock->changed.notify_all();
  }
  auto abandon = [&](std::string_view what, const Error& e) -> CommandError {
    DetectorLock lock(state);
    if (lock.current(generation)) end_run(lock);
    return detection_error(fmt::format("failed to start the {}: {}", what, e.full()));
  };
  // A thread counts as alive from here until its body has returned and its closure is gone.
  auto loop_mark = std::make_shared<AliveMark>(state.loops_alive);
  if (auto r = workers.spawn("meeting-detect", [loop = workers.loop, generation, loop_mark] { loop(generation); }); !r)
    return abandon("meeting detector", r.error());
  auto watch_mark = std::make_shared<AliveMark>(state.watches_alive);
  if (auto r = workers.spawn("input-watch", [watch = workers.watch, generation, watch_mark] { watch(generation); }); !r)
    return abandon("input watch", r.error());
  return Ok{};
}

Result<Ok, CommandError> stop_meeting_detection(MeetingDetectorState& state) {
  DetectorLock lock(state);
  if (lock->poisoned) return detection_error(std::string(kPoisonedLock));
  end_run(lock);
  return Ok{};
}

Result<std::vector<MeetingAppSnapshot>, CommandError> get_meeting_detector_snapshot(MeetingDetectorState& state) {
  DetectorLock lock(state);
  if (lock->poisoned) return detection_error(std::string(kPoisonedLock));
  return snapshot_of(lock->tables);
}

}  // namespace quenzar::detection
