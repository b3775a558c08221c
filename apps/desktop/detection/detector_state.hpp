#pragma once
// The meeting detector's shared state: its tables, the running flag and the generation that
// tells a detector thread whether it still belongs to the current run. One mutex guards it all;
// a holder that leaves by an exception sets the poisoned mark (the commands then answer an error,
// the threads go on). The generation is bumped by every start and stop; a thread whose generation
// is no longer the current one ends and changes nothing, so a stop followed at once by a start
// never leaves two loops or two watches at work.
#include "apps/desktop/detection/meeting_app.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace quenzar::detection {

struct DetectorTables {
  std::set<std::string> announced_apps;
  std::map<std::string, std::uint32_t> miss_counts;
  std::set<std::string> mic_engaged_apps;
  std::map<std::string, std::uint32_t> mic_release_counts;
  std::map<std::string, MeetingApp> last_records;
  std::map<std::string, std::string> last_urls;
  std::set<std::string> huddle_apps;  // applications with a huddle in progress
};

struct MeetingDetectorState {
  std::mutex mutex;
  std::condition_variable changed;  // notified on every start and stop: ends a thread's pause
  bool poisoned = false;
  bool running = false;
  std::uint64_t generation = 0;
  DetectorTables tables;
  // Threads of each kind started and not ended yet (old generations included).
  std::atomic<int> loops_alive{0};
  std::atomic<int> watches_alive{0};
};

// The state's lock. Left by an exception while held, it marks the state poisoned.
class DetectorLock {
 public:
  explicit DetectorLock(MeetingDetectorState& state)
      : state_(state), lock_(state.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~DetectorLock() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) state_.poisoned = true;
  }
  DetectorLock(const DetectorLock&) = delete;
  DetectorLock& operator=(const DetectorLock&) = delete;

  MeetingDetectorState* operator->() const { return &state_; }
  std::unique_lock<std::mutex>& unique() { return lock_; }
  // True while `generation` is the running one.
  bool current(std::uint64_t generation) const { return state_.running && state_.generation == generation; }

 private:
  MeetingDetectorState& state_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// Counts one started thread of a kind for as long as it exists.
class AliveMark {
 public:
  explicit AliveMark(std::atomic<int>& count) : count_(count) { ++count_; }
  ~AliveMark() { --count_; }
  AliveMark(const AliveMark&) = delete;
  AliveMark& operator=(const AliveMark&) = delete;

 private:
  std::atomic<int>& count_;
};

}  // namespace quenzar::detection
