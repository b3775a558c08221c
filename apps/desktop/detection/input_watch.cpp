// The default-input watch's thread body: PulseAudio events awaited in bounded slices, the default
// source asked for again after each, and "audio-route-changed" when its name changes.
#include "apps/desktop/detection/input_watch.hpp"

#include "apps/desktop/detection/scan.hpp"
#include "platform/log/log.hpp"
#include "platform/pulse/pulse_client.hpp"

#include <exception>

namespace quenzar::detection {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLog = "quenzar_hud_lib::detection::input_watch";

bool still_current(MeetingDetectorState& state, std::uint64_t generation) {
  DetectorLock lock(state);
  return lock.current(generation);
}

enum class Report { Answered, NoAnswer, RunEnded };

// Reads the default input and reports it when its name changed.
Report report_default_input(MeetingDetectorState& state, std::uint64_t generation, const EventSink& emit,
                            pulse::PulseClient& client, std::string& last) {
  auto input = pulse::query_default_input(client);
  if (!input) return Report::NoAnswer;
  AudioRoute route{input->description.empty() ? input->name : input->description,
                   is_virtual_input(input->name, input->description)};
  if (route.device_name.empty() || route.device_name == last) return Report::Answered;
  last = route.device_name;
  DetectorLock lock(state);
  if (!lock.current(generation)) return Report::RunEnded;
  try {
    emit(kAudioRouteChanged, to_json(route));
  } catch (...) {
  }
  return Report::Answered;
}

// Waits for a server or source event, at most until `deadline`; true when one came (a new
// connection counts as one), or when the connection is no longer ready.
bool wait_for_event(pulse::ClientConnection& c, Clock::time_point deadline) {
  bool ready = true;
  while (!*c.event_flag && (ready = pa_context_get_state(c.conn.context()) == PA_CONTEXT_READY)) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (!pulse::run_pulse_iteration(c.conn, left)) break;
  }
  const bool changed = *c.event_flag || !ready;
  *c.event_flag = false;
  return changed;
}

}  // namespace

nlohmann::ordered_json to_json(const AudioRoute& route) {
  nlohmann::ordered_json j;
  j["device_name"] = route.device_name;
  j["is_virtual"] = route.is_virtual;
  return j;
}

void watch_default_input(MeetingDetectorState& state, std::uint64_t generation, const EventSink& emit) {
  pulse::PulseClient client{"Quenzar input watch", true, std::nullopt};
  std::string last;
  // The default input changes only with a server or source event, so after a wait that saw none
  // and an answer to the last query, the server is not asked again: an idle watch wakes once per
  // wait to look for a stop, and sends nothing.
  bool read_input = true;
  while (still_current(state, generation)) {
    try {
      bool answered = true;
      if (read_input) {
        const Report r = report_default_input(state, generation, emit, client, last);
        if (r == Report::RunEnded) return;
        answered = r == Report::Answered;
      }
      const auto deadline = Clock::now() + kInputWatchWait;
      if (auto* c = pulse::ensure_pulse_connected(client)) {
        read_input = wait_for_event(*c, deadline) || !answered;
        continue;
      }
    } catch (const std::exception& e) {
      log::error(kLog, "input_watch: cycle failed: {}", e.what());
    } catch (...) {
      log::error(kLog, "input_watch: cycle failed");
    }
    read_input = true;
    // No server (or a failed cycle): try again after the pause, or at once after a stop.
    DetectorLock lock(state);
    lock->changed.wait_for(lock.unique(), kInputWatchWait, [&] { return !lock.current(generation); });
  }
}

}  // namespace quenzar::detection
