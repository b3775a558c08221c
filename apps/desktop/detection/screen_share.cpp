// The screen-share watch's thread: pw-dump run as a tied child and read through a pipe, restarted
// after a pause, and the shared state with its "screen-share:changed" events.
#include "apps/desktop/detection/screen_share.hpp"

#include "apps/desktop/detection/pw_dump_reader.hpp"
#include "apps/desktop/detection/tied_child.hpp"
#include "platform/base/thread.hpp"
#include "platform/log/log.hpp"
#include "platform/process/child_env.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <istream>
#include <set>
#include <streambuf>

namespace quenzar::detection {

namespace {

constexpr std::string_view kLog = "quenzar_hud_lib::detection::screen_share";

// Reads a pipe through a buffer, for the JSON reader's stream.
class FdBuffer : public std::streambuf {
 public:
  explicit FdBuffer(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    ssize_t n;
    do {
      n = ::read(fd_, buf_, sizeof buf_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  int fd_;
  char buf_[65536];
};

bool ascii_iequals(const char* value, std::string_view word) {
  if (!value) return word.empty();
  std::string_view v(value);
  if (v.size() != word.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

bool stopping(ScreenShareControl& control) {
  std::lock_guard lock(control.mutex);
  return control.stopping;
}

// Keeps `active` as it is: used while the watch cannot see the graph.
void set_coverage(ScreenShareState& state, const EventSink& emit, Coverage coverage) {
  set_screen_share_state(state, emit, read_screen_share_state(state).active, coverage);
}

// One run of pw-dump; the number of arrays it printed, or nothing when it could not be started.
std::optional<std::size_t> run_pw_dump(ScreenShareState& state, ScreenShareControl& control, const EventSink& emit,
                                       Coverage live, const std::string& program) {
  process::ChildCommand command = process::clean_child_env(program);
  command.args = {"--monitor", "--no-colors"};
  auto child = spawn_tied_child(command);
  if (!child) {
    log::warn(kLog, "screen_share: pw-dump unavailable, screencasts undetected: {}", child.error().full());
    return std::nullopt;
  }
  // However the reading ends, the child is killed and reaped.
  struct Running {
    ScreenShareControl& control;
    process::Child child;
    ~Running() {
      {
        std::lock_guard lock(control.mutex);
        ::kill(child.pid, SIGKILL);
        control.child = -1;
      }
      ::close(child.out_fd);
      while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  } running{control, child.value()};
  {
    std::lock_guard lock(control.mutex);
    control.child = running.child.pid;
    if (control.stopping) ::kill(running.child.pid, SIGKILL);
  }
  FdBuffer buffer(running.child.out_fd);
  std::istream in(&buffer);
  std::set<std::uint64_t> watched;
  return read_pw_dump(in, watched, [&] { set_screen_share_state(state, emit, !watched.empty(), live); });
}

}  // namespace

std::string_view coverage_text(Coverage c) {
  switch (c) {
    case Coverage::ExcludedFromCapture:
      return "excludedFromCapture";
    case Coverage::HiddenWhileSharing:
      return "hiddenWhileSharing";
    case Coverage::Partial:
      return "partial";
    case Coverage::None:
      return "none";
  }
  return "none";
}

nlohmann::ordered_json serialize_screen_share_state(bool active, Coverage coverage) {
  nlohmann::ordered_json j;
  j["active"] = active;
  j["coverage"] = coverage_text(coverage);
  return j;
}

ScreenShareReading read_screen_share_state(ScreenShareState& state) {
  std::lock_guard lock(state.mutex);
  return {state.active, state.coverage};
}

void set_screen_share_state(ScreenShareState& state, const EventSink& emit, bool active, Coverage coverage) {
  {
    std::lock_guard lock(state.mutex);
    if (state.active == active && state.coverage == coverage) return;
    state.active = active;
    state.coverage = coverage;
  }
  try {
    emit(kScreenShareChanged, serialize_screen_share_state(active, coverage));
  } catch (const std::exception& e) {
    log::warn(kLog, "screen_share: emit failed: {}", e.what());
  }
}

bool screen_share_session_is_wayland() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (ascii_iequals(session, "wayland")) return true;
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display && *display && !ascii_iequals(session, "x11");
}

void watch_screen_share(ScreenShareState& state, ScreenShareControl& control, const EventSink& emit, bool wayland,
                        const ScreenShareOptions& options) {
  const Coverage live = wayland ? Coverage::HiddenWhileSharing : Coverage::Partial;
  bool first = true;
  while (!stopping(control)) {
    std::optional<std::size_t> arrays;
    try {
      arrays = run_pw_dump(state, control, emit, live, options.program);
    } catch (const std::exception& e) {
      log::error(kLog, "screen_share: watch run failed: {}", e.what());
      arrays = 0;  // like a run that printed nothing: try again after the pause
    }
    if (!arrays) {
      set_screen_share_state(state, emit, false, Coverage::None);
      return;
    }
    if (stopping(control)) return;
    // Blind until the next run prints: a share that is still running must not look ended.
    if (*arrays > 0) {
      log::warn(kLog, "screen_share: pw-dump stopped, restarting");
      set_coverage(state, emit, live);
    } else if (first) {
      log::warn(kLog, "screen_share: cannot reach PipeWire, screencasts undetected");
      set_coverage(state, emit, Coverage::None);
    }
    first = *arrays > 0;
    std::unique_lock lock(control.mutex);
    control.wake.wait_for(lock, options.restart_pause, [&] { return control.stopping; });
  }
}

void start_screen_share_watch(std::shared_ptr<ScreenShareState> state, std::shared_ptr<ScreenShareControl> control,
                              EventSink emit, ScreenShareOptions options) {
  const bool wayland = screen_share_session_is_wayland();
  {
    std::lock_guard lock(state->mutex);
    state->coverage = wayland ? Coverage::HiddenWhileSharing : Coverage::Partial;
  }
  // Nobody joins it: the watch lives as long as the program, and a stop only asks it to end (its
  // child is killed), because waiting for it would hold the caller.
  auto started = base::start_outliving_thread({"screen-share-watch"},
                                              [=] { watch_screen_share(*state, *control, emit, wayland, options); });
  if (!started) log::warn(kLog, "screen_share: watcher thread failed to start: {}", started.error().full());
}

void stop_screen_share_watch(ScreenShareControl& control) {
  std::lock_guard lock(control.mutex);
  control.stopping = true;
  if (control.child > 0) ::kill(control.child, SIGKILL);
  control.wake.notify_all();
}

}  // namespace quenzar::detection
