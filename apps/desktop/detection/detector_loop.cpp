// The detector's cycle: the tables compared with each scan (the microphone release count, the Slack
// huddle rule), the events that follow, and the loop that runs it until its run ends.
#include "apps/desktop/detection/detector_loop.hpp"

#include "apps/desktop/detection/meeting_service.hpp"
#include "apps/desktop/detection/process_scan.hpp"
#include "platform/log/log.hpp"

#include <exception>

namespace quenzar::detection {

namespace {

// Turns a series of scans into events by comparing each one with tables that outlive the cycle.
// run_meeting_detector scans without the lock, takes it again, checks the generation and gives the
// result to apply_scan, whose events it sends in order before it waits. apply_scan handles the
// applications found first, then the announced ones that are missing, which it lets go only after
// several misses in a row. snapshot_of and forget_detections work on the same tables, which the
// state's mutex guards.
constexpr std::string_view kLog = "quenzar_hud_lib::detection::meeting_detector";

// The huddle rule: the Slack program records from a microphone only in a huddle.
constexpr std::string_view kHuddleKey = "slack";

// One cycle without the microphone: true when this released it.
bool count_release(DetectorTables& t, const std::string& key) {
  if (!t.mic_engaged_apps.count(key)) return false;
  // A new key counts from zero, so with a limit of 3 the calls give 1, 2 and then a release.
  // apply_scan erases the count when the microphone is seen again, so one busy cycle starts it
  // over.
  if (++t.mic_release_counts[key] < kMicReleaseCycles) return false;
  t.mic_engaged_apps.erase(key);
  t.mic_release_counts.erase(key);
  t.huddle_apps.erase(key);
  return true;
}

MeetingApp ended_record(const std::string& key) { return {key, key, 0, std::nullopt}; }

// A failed send is dropped: the tables keep the change.
void send(const EventSink& emit, const DetectorEvent& e) {
  try {
    emit(e.name, to_json(e.app));
  } catch (...) {
  }
}

void pause(DetectorLock& lock, std::uint64_t generation, std::chrono::milliseconds period) {
  // The condition is tested before the wait, under the caller's lock, so a stop made just before
  // is not missed. The mutex is free while the thread sleeps.
  lock->changed.wait_for(lock.unique(), period, [&] { return !lock.current(generation); });
}

}  // namespace

std::vector<DetectorEvent> apply_scan(DetectorTables& t, const ScanResult& scan) {
  std::vector<DetectorEvent> events;
  std::set<std::string> seen;
  for (const MeetingApp& m : scan.apps) {
    const std::string& key = m.bundle_id;
    seen.insert(key);
    bool changed = false;
    if (m.url) {
      // Only a meeting's URL gets into last_urls: a browser that shows another page for a while
      // and then returns to the same meeting causes no update.
      if (auto identity = meeting_identity(*m.url)) {
        auto earlier = t.last_urls.find(key);
        std::optional<std::string> earlier_identity;
        if (earlier != t.last_urls.end()) earlier_identity = meeting_identity(earlier->second);
        changed = !earlier_identity || *earlier_identity != *identity;
        t.last_urls[key] = *m.url;
      }
    }
    if (t.announced_apps.insert(key).second)
      events.push_back({kMeetingAppDetected, m});
    else if (changed)
      events.push_back({kMeetingAppUpdated, m});
    t.last_records[key] = m;

    if (scan.mic_keys.count(key)) {
      t.mic_release_counts.erase(key);
      if (t.mic_engaged_apps.insert(key).second) {
        if (key == kHuddleKey) t.huddle_apps.insert(key);
        events.push_back({kMicEngaged, m});
      }
    } else if (count_release(t, key)) {
      events.push_back({kMicReleased, m});
    }
  }

  // A copy, because the loop erases from announced_apps, which would invalidate the iterator and
  // `key`.
  const std::set<std::string> announced = t.announced_apps;
  for (const std::string& key : announced) {
    if (seen.count(key)) {
      t.miss_counts.erase(key);
      continue;
    }
    std::uint32_t limit = kAppMissLimit;
    if (is_browser_key(key)) {
      limit = kBrowserMissLimit;
      // A missing browser still has its microphone released on the third cycle without it, long
      // before its own limit of 20 misses (about a minute at the default period). Other
      // applications get no release event while missing.
      if (count_release(t, key)) {
        if (auto r = t.last_records.find(key); r != t.last_records.end()) events.push_back({kMicReleased, r->second});
      }
    }
    if (++t.miss_counts[key] < limit) continue;
    t.announced_apps.erase(key);
    t.miss_counts.erase(key);
    t.mic_engaged_apps.erase(key);
    t.mic_release_counts.erase(key);
    t.last_records.erase(key);
    t.last_urls.erase(key);
    // Sent before the application's own end, and only if count_release has not already closed the
    // huddle.
    if (t.huddle_apps.erase(key)) events.push_back({kSlackHuddleEnded, ended_record(key)});
    events.push_back({kMeetingAppEnded, ended_record(key)});
  }
  return events;
}

std::vector<MeetingAppSnapshot> snapshot_of(const DetectorTables& t) {
  std::vector<MeetingAppSnapshot> out;
  for (const std::string& key : t.announced_apps) {  // a std::set: already in byte order
    auto r = t.last_records.find(key);
    if (r == t.last_records.end()) continue;
    MeetingAppSnapshot s{r->second, t.mic_engaged_apps.count(key) > 0};
    s.app.bundle_id = key;
    if (auto u = t.last_urls.find(key); u != t.last_urls.end()) s.app.url = u->second;
    out.push_back(std::move(s));
  }
  return out;
}

void forget_detections(DetectorTables& t) {
  t.announced_apps.clear();
  t.miss_counts.clear();
  t.mic_engaged_apps.clear();
  t.last_records.clear();
  t.last_urls.clear();
  t.huddle_apps.clear();
}

void run_meeting_detector(MeetingDetectorState& state, std::uint64_t generation,
                          const std::function<ScanFn()>& make_scan, const EventSink& emit,
                          std::chrono::milliseconds period) {
  ScanFn scan;
  for (;;) {
    {
      DetectorLock lock(state);
      if (!lock.current(generation)) return;
    }
    try {
      // Made on the first cycle and then kept; if making it throws, the next cycle tries again.
      if (!scan) scan = make_scan();
      ScanResult result = scan();
      DetectorLock lock(state);
      // A stop during the scan: its findings belong to a run that is over.
      if (!lock.current(generation)) return;
      for (const auto& e : apply_scan(lock->tables, result)) send(emit, e);
      pause(lock, generation, period);
    } catch (const std::exception& e) {
      log::error(kLog, "meeting_detector: cycle failed: {}", e.what());
      // Unwinding has already released the lock taken in the try block, so taking it here cannot
      // deadlock.
      DetectorLock lock(state);
      pause(lock, generation, period);
    } catch (...) {
      log::error(kLog, "meeting_detector: cycle failed");
      DetectorLock lock(state);
      pause(lock, generation, period);
    }
  }
}

}  // namespace quenzar::detection
