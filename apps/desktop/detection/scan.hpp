#pragma once
// One look at the desktop: which known meeting programs run, which of them record from a
// microphone (PulseAudio recording streams), and for browsers whether the active window names a
// meeting. A source that cannot be reached makes the scan find less, never fail. PulseAudio is
// only asked when a known program runs, X11 only when a browser runs. A scan can wait several
// seconds on the sound server and up to 2 seconds on the X server: never on the main thread.
#include "apps/desktop/detection/meeting_app.hpp"
#include "apps/desktop/detection/process_scan.hpp"
#include "apps/desktop/detection/x11_window.hpp"
#include "platform/pulse/pulse_client.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quenzar::detection {

// The detector context: one per detector thread (or per one-off scan), never shared.
struct MeetingDetector {
  pulse::PulseClient pulse{"Quenzar meeting detector", false, std::nullopt};
  X11SessionPtr x11;
  std::set<std::string> mic_keys;  // keys the last scan found recording from a microphone
  ProcessCache processes;          // what earlier scans read of each process
  bool wayland = false;
  std::string proc_root = "/proc";
};

// Reads XDG_SESSION_TYPE ("x11" / "wayland", exact) and else WAYLAND_DISPLAY; opens nothing.
MeetingDetector init_meeting_detector();

// Runs one scan; rewrites `ctx.mic_keys`. Records in known-process table order.
std::vector<MeetingApp> scan_meeting_apps(MeetingDetector& ctx);

// The windows a scan looks at: at most the active one, with its process id and title.
struct ScannedWindow {
  std::uint32_t pid = 0;
  std::string title;
};

struct Decision {
  std::vector<MeetingApp> apps;
  std::set<std::string> mic_keys;
};

// On Wayland streams carry a browser's own binary or client name rather than its process id:
// map them to table keys ("firefox-bin" -> "firefox", "Google Chrome input" -> "chrome").
void normalise_stream_executables(std::vector<pulse::RecordingStream>& streams);

// The decision rules of a scan over what its sources found.
Decision decide_meeting_apps(const std::vector<ProcessCandidate>& candidates,
                             const std::vector<pulse::RecordingStream>& streams, bool virtual_input,
                             const std::vector<ScannedWindow>& windows);

// True when the name or description carries a meeting program's virtual microphone.
bool is_virtual_input(std::string_view name, std::string_view description);

}  // namespace quenzar::detection
