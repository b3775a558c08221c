#pragma once
// The screen-share watch: whether the desktop is being shared through a PipeWire screen cast, and
// how far the overlay windows stay out of such a share. It runs `pw-dump --monitor` on its own
// thread for the life of the program, restarting it 5 s after it stops, and keeps the
// process-wide ScreenShareState; every change is sent as "screen-share:changed".
// While pw-dump is down the watch is blind, so `active` keeps its last value until the next run
// prints its first array. The pw-dump child is killed with the watch's thread, and by a stop.
// Threading: the state's lock is short and never held while an event is sent or anything waits.
#include "apps/desktop/detection/detector_loop.hpp"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace quenzar::detection {

inline constexpr std::string_view kScreenShareChanged = "screen-share:changed";

enum class Coverage { ExcludedFromCapture, HiddenWhileSharing, Partial, None };

std::string_view coverage_text(Coverage c);

struct ScreenShareState {
  std::mutex mutex;
  bool active = false;
  Coverage coverage = Coverage::None;
};

struct ScreenShareReading {
  bool active = false;
  Coverage coverage = Coverage::None;
};

// {"active": ..., "coverage": "..."}.
nlohmann::ordered_json serialize_screen_share_state(bool active, Coverage coverage);

// A copy of the state, taken under its lock.
ScreenShareReading read_screen_share_state(ScreenShareState& state);

// Stores the values and sends "screen-share:changed" when they differ from the stored ones.
void set_screen_share_state(ScreenShareState& state, const EventSink& emit, bool active, Coverage coverage);

// Wayland when XDG_SESSION_TYPE is "wayland", or WAYLAND_DISPLAY is set and not empty and
// XDG_SESSION_TYPE is not "x11" (both ignoring ASCII case).
bool screen_share_session_is_wayland();

// The running child and the stop request of one watch.
struct ScreenShareControl {
  std::mutex mutex;
  std::condition_variable wake;
  pid_t child = -1;
  bool stopping = false;
};

struct ScreenShareOptions {
  std::string program = "pw-dump";
  std::chrono::milliseconds restart_pause{5000};
};

// The thread body; ends when pw-dump cannot be started or the watch is stopped.
void watch_screen_share(ScreenShareState& state, ScreenShareControl& control, const EventSink& emit, bool wayland,
                        const ScreenShareOptions& options = {});

// Sets the coverage of the session and starts the thread "screen-share-watch" (a failure to
// start it is logged). The shared values live as long as the thread.
void start_screen_share_watch(std::shared_ptr<ScreenShareState> state, std::shared_ptr<ScreenShareControl> control,
                              EventSink emit, ScreenShareOptions options = {});

// Kills the running pw-dump and ends the watch; it sends nothing more.
void stop_screen_share_watch(ScreenShareControl& control);

}  // namespace quenzar::detection
