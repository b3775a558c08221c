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

// Reads the default input and reports it when its name changed; false when the generation ended.
bool report_default_input(MeetingDetectorState& state, std::uint64_t generation, const EventSink& emit,
                          pulse::PulseClient& client, std::string& last) {
  auto input = pulse::query_default_input(client);
  if (!input) return true;
  AudioRoute route{input->description.empty() ? input->name : input->description,
                   is_virtual_input(input->name, input->description)};
  if (route.device_name.empty() || route.device_name == last) return true;
  last = route.device_name;
  DetectorLock lock(state);
  if (!lock.current(generation)) return false;
  try {
    emit(kAudioRouteChanged, to_json(route));
  } catch (...) {
  }
  return true;
}

// Waits for a server or source event, at most until `deadline`.
void wait_for_event(pulse::ClientConnection& c, Clock::time_point deadline) {
  while (!*c.event_flag && pa_context_get_state(c.conn.context()) == PA_CONTEXT_READY) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (!pulse::run_pulse_iteration(c.conn, left)) break;
  }
  *c.event_flag = false;
}

}  // namespace

nlohmann::json to_json(const AudioRoute& route) {
  nlohmann::json j;
  j["device_name"] = route.device_name;
  j["is_virtual"] = route.is_virtual;
  return j;
}

void watch_default_input(MeetingDetectorState& state, std::uint64_t generation, const EventSink& emit) {
  pulse::PulseClient client{"Quenzar input watch", true, std::nullopt};
  std::string last;
  while (still_current(state, generation)) {
    try {
      if (!report_default_input(state, generation, emit, client, last)) return;
      const auto deadline = Clock::now() + kInputWatchWait;
      if (auto* c = pulse::ensure_pulse_connected(client)) {
        wait_for_event(*c, deadline);
        continue;
      }
    } catch (const std::exception& e) {
      log::error(kLog, "input_watch: cycle failed: {}", e.what());
    } catch (...) {
      log::error(kLog, "input_watch: cycle failed");
    }
    // No server (or a failed cycle): try again after the pause, or at once after a stop.
    DetectorLock lock(state);
    lock->changed.wait_for(lock.unique(), kInputWatchWait, [&] { return !lock.current(generation); });
  }
}

}  // namespace quenzar::detection
