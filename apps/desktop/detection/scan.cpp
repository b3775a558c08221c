// One scan: known processes first, then PulseAudio's recording streams for those that run, and the
// active X11 window's title when a browser runs; names normalised to the table's keys.
#include "apps/desktop/detection/scan.hpp"

#include "apps/desktop/detection/meeting_service.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace quenzar::detection {

namespace {

// Whole names only, compared with case. The right-hand side is a name that table_key_for then
// looks up.
constexpr std::pair<std::string_view, std::string_view> kExecutableMap[] = {
    {"firefox-bin", "firefox"},
    {"chromium-browser", "chromium"},
};
constexpr std::pair<std::string_view, std::string_view> kAppNameMap[] = {
    {"Google Chrome input", "chrome"},
    {"Microsoft Edge input", "msedge"},
    {"ZOOM VoiceEngine", "zoom"},
    {"Firefox", "firefox"},
};
constexpr std::string_view kVirtualInputs[] = {"ZoomAudioDevice", "ZOOM VoiceEngine", "Microsoft Teams Audio",
                                               "Webex Virtual Microphone"};

template <std::size_t N>
std::optional<std::string_view> mapped(const std::pair<std::string_view, std::string_view> (&map)[N],
                                       std::string_view v) {
  for (const auto& [from, to] : map)
    if (from == v) return to;
  return std::nullopt;
}

// The view returned points into the static process table, so it stays valid after `name` is gone.
std::optional<std::string_view> table_key_for(std::string_view name) {
  for (const auto& k : known_processes())
    if (comm_name_matches(name, k.key)) return k.key;
  return std::nullopt;
}

// An unset variable equals nothing, not even an empty value.
bool env_equals(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && value == v;
}

}  // namespace

MeetingDetector init_meeting_detector() {
  MeetingDetector ctx;
  // An exact "x11" or "wayland" settles it. Any other value, such as "tty", leaves the choice to
  // WAYLAND_DISPLAY, where set but empty counts as not Wayland.
  if (env_equals("XDG_SESSION_TYPE", "x11"))
    ctx.wayland = false;
  else if (env_equals("XDG_SESSION_TYPE", "wayland"))
    ctx.wayland = true;
  else if (const char* w = std::getenv("WAYLAND_DISPLAY"))
    ctx.wayland = *w != '\0';
  return ctx;
}

// A fragment may stand anywhere in either text, so a longer device name that contains
// "ZoomAudioDevice" matches; case must agree.
bool is_virtual_input(std::string_view name, std::string_view description) {
  for (std::string_view fragment : kVirtualInputs)
    if (name.find(fragment) != std::string_view::npos || description.find(fragment) != std::string_view::npos)
      return true;
  return false;
}

// The executable is tried first and the client name only when it gives no key: "firefox-bin"
// becomes "firefox" whatever the client name says. A stream that neither identifies keeps its
// executable as it was.
void normalise_stream_executables(std::vector<pulse::RecordingStream>& streams) {
  for (auto& s : streams) {
    if (s.executable) {
      if (auto key = table_key_for(mapped(kExecutableMap, *s.executable).value_or(*s.executable))) {
        s.executable = std::string(*key);
        continue;
      }
    }
    if (!s.app_name) continue;
    if (auto to = mapped(kAppNameMap, *s.app_name)) {
      if (auto key = table_key_for(*to)) s.executable = std::string(*key);
    }
  }
}

// A program that is not a browser is reported because it runs. A browser needs one more sign: a
// virtual default input, a recording stream of its own, or a meeting title in its window.
Decision decide_meeting_apps(const std::vector<ProcessCandidate>& candidates,
                             const std::vector<pulse::RecordingStream>& streams, bool virtual_input,
                             const std::vector<ScannedWindow>& windows) {
  Decision d;
  for (const auto& c : candidates) {
    // The binary search relies on the pids being ascending, as find_candidates leaves them.
    const auto owns = [&](std::uint32_t pid) { return std::binary_search(c.pids.begin(), c.pids.end(), pid); };
    const bool mic = std::any_of(streams.begin(), streams.end(), [&](const pulse::RecordingStream& s) {
      // A stream that records a monitor takes sound being played, not a microphone, and a corked
      // one is paused.
      if (s.from_monitor || s.corked) return false;
      return (s.pid && owns(*s.pid)) || (s.executable && *s.executable == c.key);
    });
    MeetingApp record{std::string(c.name), std::string(c.key), c.pid, std::nullopt};
    if (c.browser) {
      std::vector<TitleMatch> results;
      for (const auto& w : windows) {
        if (!owns(w.pid)) continue;
        if (auto m = classify_window_title(w.title)) results.push_back(std::move(*m));
      }
      auto chosen = std::find_if(results.begin(), results.end(), [](const TitleMatch& m) { return m.is_meeting; });
      // Without a meeting title, the first recognised one still serves to name the record if the
      // microphone or the virtual input lets the browser through.
      if (chosen == results.end() && !results.empty()) chosen = results.begin();
      const bool has_choice = chosen != results.end();
      if (!virtual_input && !mic && !(has_choice && chosen->is_meeting)) continue;
      if (has_choice) {
        // Only the shown name and address change; bundle_id stays the browser's key, which
        // mic_keys uses too.
        record.app = chosen->service;
        record.url = chosen->url;
      }
    }
    if (mic) d.mic_keys.insert(record.bundle_id);
    d.apps.push_back(std::move(record));
  }
  return d;
}

std::vector<MeetingApp> scan_meeting_apps(MeetingDetector& ctx) {
  const auto candidates = find_candidates(read_process_table(ctx.proc_root, &ctx.processes));
  // The keys must be cleared on this early return, or callers that read them after the scan would
  // see those of the previous one.
  if (candidates.empty()) {
    ctx.mic_keys.clear();
    return {};
  }
  // A failed query counts as no streams, so programs that are not browsers are still reported.
  auto streams = list_recording_streams(ctx.pulse).value_or(std::vector<pulse::RecordingStream>{});
  // Must come before the decision, which compares a stream's executable with the table key
  // exactly.
  if (ctx.wayland) normalise_stream_executables(streams);
  bool virtual_input = false;
  if (auto input = pulse::query_default_input(ctx.pulse))
    virtual_input = is_virtual_input(input->name, input->description);

  std::vector<ScannedWindow> windows;
  const bool any_browser = std::any_of(candidates.begin(), candidates.end(), [](const auto& c) { return c.browser; });
  // Looks at DISPLAY and not at ctx.wayland, so a Wayland session that also offers an X display is
  // asked too.
  if (any_browser && std::getenv("DISPLAY")) {
    if (auto w = read_active_window(ctx.x11)) windows.push_back({w->pid, std::move(w->title)});
  }
  Decision d = decide_meeting_apps(candidates, streams, virtual_input, windows);
  ctx.mic_keys = std::move(d.mic_keys);
  return std::move(d.apps);
}

}  // namespace quenzar::detection
